// SHA-256 and AES-128-CTR over OpenSSL's EVP interface, and memory wiping.
//
// The digest goes through EVP rather than the older SHA256_* calls, which
// OpenSSL 3 deprecates; the bytes are the same.
#include "drm/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace drm {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// EVP takes lengths as int; larger buffers go through in pieces of this size
// (a multiple of the AES block, though CTR would not need it).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// OpenSSL 3 looks EVP_sha256() and EVP_aes_128_ctr() up in its providers
// again at every init, once per file; fetched once, the implementations are
// constants that every file shares (nullptr when the fetch failed, which
// the init then reports).
const EVP_MD* sha256_algorithm() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}
const EVP_CIPHER* aes_128_ctr_algorithm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  return cipher.get();
}

}  // namespace

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// ------------------------------------------------------------------ Sha256

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx) throw InternalFault("cannot create a digest context");
  if (EVP_DigestInit_ex(impl_->ctx.get(), sha256_algorithm(), nullptr) != 1) {
    throw InternalFault("cannot set up SHA-256");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!impl_) throw InternalFault("SHA-256 used after it was moved from");
  // Hashing memory we own cannot fail short of OpenSSL itself breaking.
  if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    throw InternalFault("SHA-256 update failed");
  }
}

Digest Sha256::finish() {
  if (!impl_) throw InternalFault("SHA-256 used after it was moved from");
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    throw InternalFault("SHA-256 final failed");
  }
  return digest;
}

// ------------------------------------------------------------------ AesCtr

struct AesCtr::Impl {
  // Freeing the context also wipes the key schedule it holds.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
};

AesCtr::AesCtr(const KeyMaterial& material) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!impl_->ctx) throw InternalFault("cannot create a cipher context");
  if (EVP_EncryptInit_ex(impl_->ctx.get(), aes_128_ctr_algorithm(), nullptr, material.key().data(),
                         material.iv().data()) != 1) {
    throw InternalFault("cannot set up AES-128-CTR");
  }
}

AesCtr::~AesCtr() = default;
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;

std::expected<void, IoError> AesCtr::update(std::span<std::uint8_t> buffer) {
  if (!impl_) throw InternalFault("cipher used after it was moved from");
  while (!buffer.empty()) {
    const std::size_t piece = std::min(buffer.size(), kMaxPiece);
    int written = 0;
    // In place: CTR output is exactly as long as its input.
    if (EVP_CipherUpdate(impl_->ctx.get(), buffer.data(), &written, buffer.data(),
                         static_cast<int>(piece)) != 1) {
      return std::unexpected(IoError::from(OpenSslErrorQueue::capture()));
    }
    if (static_cast<std::size_t>(written) != piece) {
      throw InternalFault("AES-128-CTR returned a short block");
    }
    buffer = buffer.subspan(piece);
  }
  return {};
}

std::expected<std::size_t, IoError> AesCtr::finish(std::span<std::uint8_t> out) {
  if (!impl_) throw InternalFault("cipher used after it was moved from");
  // Finalise into scratch space of a full block so that OpenSSL never writes
  // past `out`, then copy what it produced (nothing, for CTR).
  std::uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  if (EVP_CipherFinal_ex(impl_->ctx.get(), scratch, &written) != 1) {
    return std::unexpected(IoError::from(OpenSslErrorQueue::capture()));
  }
  const auto length = static_cast<std::size_t>(written);
  if (length > out.size()) throw InternalFault("no room for the cipher's last block");
  std::copy_n(scratch, length, out.begin());
  cleanse(scratch, sizeof scratch);
  return length;
}

}  // namespace drm
