// SHA-256 and AES-128-CTR by OpenSSL, called directly: an oracle that tests
// compare the library's own digest and cipher code with, or build protected
// files from without going through the code under test.
#pragma once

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

}  // namespace drm::test
