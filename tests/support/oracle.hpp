// SHA-256, AES-128-CTR and the content key's derivation by OpenSSL, called
// directly: an oracle that tests compare the library's own digest, cipher
// and derivation code with, or build and check protected files by without
// going through the code under test. Plain functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace drm::test {

// SHA-256 of `data` followed by `suffix` (a content identifier: the
// content, then the application id).
std::vector<std::uint8_t> sha256_of(std::span<const std::uint8_t> data, std::string_view suffix = {});

// AES-128-CTR of `data` from the counter block `iv`; encrypting and
// decrypting are the same.
std::vector<std::uint8_t> aes128_ctr(std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv,
                                     std::span<const std::uint8_t> data);

// The AES-128 key and initial counter block of a content key, from OpenSSL's
// MD5 alone: the key is HMAC-MD5 keyed with MD5(content_key) over
// content_key, written out here step by step, and the counter block is that
// HMAC's inner digest.
struct KeyAndIv {
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 16> iv;
};
KeyAndIv key_and_iv_of(std::span<const std::uint8_t> content_key);

}  // namespace drm::test
