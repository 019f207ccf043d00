#include "trust_store.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>

// The PEM root certificates compiled in by ca_bundle.S.
extern "C" const char zorv_ca_bundle[];
extern "C" const char zorv_ca_bundle_end[];

namespace drm::detail {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO)* infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::atomic<std::size_t> parses{0};

// Parsing the bundle is by far the dearest step of a TLS connection (every
// certificate goes through OpenSSL's decoders), and its result never
// changes, so it is done once and shared.
Store parse_bundle() {
  parses.fetch_add(1, std::memory_order_relaxed);
  const auto size = static_cast<int>(zorv_ca_bundle_end - zorv_ca_bundle);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(zorv_ca_bundle, size));
  if (!bio) return nullptr;
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return nullptr;

  Store store(X509_STORE_new());
  if (!store) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate == nullptr) continue;
    if (X509_STORE_add_cert(store.get(), certificate) != 1) return nullptr;
    ++added;
  }
  if (added == 0) return nullptr;
  // The flags curl gives a store that it fills itself, so verification is
  // what it was when curl loaded the bundle: prefer a trusted certificate
  // when building the chain, and accept a chain that ends at any
  // certificate of the bundle.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // Nothing else is looked up: the store has no file or folder lookup, so
  // neither the machine's certificate store nor SSL_CERT_FILE/SSL_CERT_DIR
  // can add trust.
  return store;
}

}  // namespace

X509_STORE* compiled_in_roots() noexcept {
  // Initialised once, by the first caller, whatever the thread.
  static const Store store = parse_bundle();
  return store.get();
}

std::size_t compiled_in_roots_parse_count() noexcept {
  return parses.load(std::memory_order_relaxed);
}

}  // namespace drm::detail
