/*
 * Loads OpenSSL's error strings, then sets up libcurl's global state, handing back the failing
 * library's text if either step fails, and cleans up curl when an active Runtime is destroyed.
 */
#include "zorv/runtime.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "drm/error.hpp"

namespace zorv {

std::expected<Runtime, std::string> Runtime::start() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return std::unexpected(drm::OpenSslErrorQueue::capture().text());
  }
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  return Runtime();
}

Runtime::~Runtime() {
  if (active_) curl_global_cleanup();
}

}  // namespace zorv
