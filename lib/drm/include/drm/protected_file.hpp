// Reading protected files back: the header at the start of an open file,
// and the payload decrypted with its content identifier checked.
//
// The identifier in a protected file's header is SHA-256 over the original
// content followed by the application identifier. Decrypting with the right
// key reproduces that content, so recomputing the digest over the plaintext
// tells a right key from a wrong one (and an intact payload from a damaged
// one), which the cipher alone cannot: AES-CTR decrypts anything to
// something.
//
// The counterpart of the packager (drm/packager.hpp), for every reader of
// the format alike. Each call works on its own file, cipher and digest
// state; calls on different files may run on different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/file.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"

namespace drm {

// What a file fails with when it does not start like a protected file (no
// "zorv" box type at offset 4); files that do get the header parser's
// reason.
inline constexpr const char* kNoHeaderText = "not a protected file: no header";
// What a file fails with when the recomputed digest differs from the
// identifier in its header.
inline constexpr const char* kMismatchText =
    "content does not match its identifier (wrong key or damaged file)";

// Reads the header at the start of `in` (at offset 0) and leaves `in` at the
// first payload byte. Fails with the read's IoError, kind Other
// kNoHeaderText, or kind Other with the header parser's text (truncated
// header, wrong size, type or version).
std::expected<Header, IoError> read_header(Input& in);

// Receives the plaintext, one chunk after another, in order. A failure
// stops the decryption and is returned as it is. An empty sink discards the
// plaintext (to verify a file without writing it anywhere).
using PlaintextSink = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

enum class Verification {
  Verified,     // the plaintext and application id give the header's identifier
  NotVerified,  // no application id was given: nothing was checked
};

// Decrypts the rest of `in` (the payload, where read_header leaves it) with
// `material` (derive_key_iv of the content key) in kChunkSize chunks, hands
// the plaintext to `sink`, and, when `app_id` is given, checks that SHA-256
// over the plaintext and `app_id` is `header`'s identifier (kind Other
// kMismatchText when not). The sink has seen all of the plaintext before
// the check can tell: a caller that must not keep unverified content holds
// it back until this returns. `progress`, when set, gets the payload bytes
// read so far after each read.
std::expected<Verification, IoError> decrypt_payload(Input& in, const Header& header,
                                                     const KeyMaterial& material,
                                                     std::optional<std::string_view> app_id,
                                                     const PlaintextSink& sink,
                                                     const ProgressFn& progress = {});
// The same, reading into `buffer` (any size but 0) rather than a kChunkSize
// buffer of its own; the plaintext reaches `sink` in pieces of at most that
// size.
std::expected<Verification, IoError> decrypt_payload(Input& in, const Header& header,
                                                     const KeyMaterial& material,
                                                     std::optional<std::string_view> app_id,
                                                     const PlaintextSink& sink,
                                                     std::span<std::uint8_t> buffer,
                                                     const ProgressFn& progress = {});

}  // namespace drm
