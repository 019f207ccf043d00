// Derivation of the AES-128 key and initial counter block from a content key.
//
// The construction is HMAC-MD5 with MD5(K) as the HMAC key and K as the
// message; the HMAC's outer digest is the AES key and its inner digest the
// counter block. K is hashed before use whatever its length, unlike a
// standard HMAC, which uses keys of up to one block (64 bytes) directly.
// Files already protected were made this way, so this is not a library HMAC.
#include <openssl/evp.h>

#include <array>
#include <initializer_list>
#include <memory>

#include "drm/derive.hpp"
#include "drm/error.hpp"
#include "drm/internal_fault.hpp"

namespace drm {
namespace {

constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kBlockSize = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// MD5, fetched from OpenSSL's providers once rather than at every init (three
// per file); nullptr when the fetch failed, which the init then reports.
const EVP_MD* md5_algorithm() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  return md.get();
}

// MD5 over the concatenation of `parts`. MD5 over memory we own fails only
// if OpenSSL itself cannot work, which ends the process.
void md5(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw InternalFault("cannot create a digest context");
  if (EVP_DigestInit_ex(ctx.get(), md5_algorithm(), nullptr) != 1) {
    throw InternalFault("cannot set up MD5");
  }
  for (const auto& part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      throw InternalFault("MD5 update failed");
    }
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != kMd5Size) {
    throw InternalFault("MD5 final failed");
  }
}

}  // namespace

KeyMaterial derive_key_iv(std::span<const std::uint8_t> content_key) {
  // B: MD5(K) padded with zeros to one block.
  std::array<std::uint8_t, kBlockSize> block{};
  md5({content_key}, block.data());

  KeyMaterial material;
  std::uint8_t* const outer = material.bytes.data();       // bytes 0-15
  std::uint8_t* const inner = material.bytes.data() + 16;  // bytes 16-31

  std::array<std::uint8_t, kBlockSize> pad{};
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  md5({pad, content_key}, inner);

  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5C;
  md5({pad, std::span<const std::uint8_t>(inner, kMd5Size)}, outer);

  cleanse(block.data(), block.size());
  cleanse(pad.data(), pad.size());
  return material;
}

}  // namespace drm
