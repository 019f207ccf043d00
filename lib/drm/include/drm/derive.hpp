// Key derivation: the AES-128 key and initial counter block of a content
// key. Below the pipeline and beside the cipher, used by packaging and by
// anything that decrypts. A pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "drm/crypto.hpp"

namespace drm {

// The AES-128 key and initial counter block for a content key: the key is
// HMAC-MD5 keyed with MD5(content_key) over content_key, the counter block is
// that HMAC's inner digest. Never fails (an MD5 that OpenSSL cannot compute
// at all throws InternalFault).
KeyMaterial derive_key_iv(std::span<const std::uint8_t> content_key);

}  // namespace drm
