#include "oracle.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace drm::test {
namespace {

// MD5 of the parts one after another.
std::array<std::uint8_t, 16> md5_of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  std::array<std::uint8_t, 16> out{};
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("OpenSSL's MD5 failed");
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> sha256_of(std::span<const std::uint8_t> data, std::string_view suffix) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::uint8_t> out(32);
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), suffix.data(), suffix.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("OpenSSL's SHA-256 failed");
  }
  return out;
}

std::vector<std::uint8_t> aes128_ctr(std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv,
                                     std::span<const std::uint8_t> data) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(data.size() + 16);
  int n = 0;
  int m = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    throw std::runtime_error("OpenSSL's AES-128-CTR failed");
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

KeyAndIv key_and_iv_of(std::span<const std::uint8_t> content_key) {
  // HMAC with MD5(content_key), padded to one 64-byte block, as its key.
  std::array<std::uint8_t, 64> block{};
  const auto hashed_key = md5_of({content_key});
  std::copy(hashed_key.begin(), hashed_key.end(), block.begin());
  std::array<std::uint8_t, 64> ipad{};
  std::array<std::uint8_t, 64> opad{};
  for (std::size_t i = 0; i < block.size(); ++i) {
    ipad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
    opad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5C);
  }
  const auto inner = md5_of({ipad, content_key});
  return KeyAndIv{.key = md5_of({opad, inner}), .iv = inner};
}

}  // namespace drm::test
