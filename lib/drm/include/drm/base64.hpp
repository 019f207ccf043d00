// Base64 with the standard alphabet and "=" padding.
//
// Plain functions over bytes; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drm/crypto.hpp"

namespace drm {

std::string encode_base64(std::span<const std::uint8_t> bytes);

// Decodes only the canonical form: standard alphabet, length a multiple of
// 4, exactly the padding the last group needs, zero unused bits, nothing
// else (no white space). Anything else gives nothing.
std::optional<SecretBytes> decode_base64(std::string_view text);

}  // namespace drm
