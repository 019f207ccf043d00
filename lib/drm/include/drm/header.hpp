// Content identifier and the protected file's header.
//
// A protected file starts with a boxed header that names its content:
//
//   offset  size  field
//   0       4     outer box size, n + 20 (52 for a 32-byte identifier)
//   4       4     "zorv"
//   8       4     version (1)
//   12      4     inner box size, n + 8 (40)
//   16      4     "ctid"
//   20      n     identifier bytes
//   n + 20  ...   payload, AES-128-CTR of the whole input, to end of file
//
// All integers are unsigned 32-bit big-endian. Values only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drm {

inline constexpr std::uint32_t kHeaderVersion = 1;
inline constexpr std::size_t kContentIdSize = 32;
inline constexpr std::size_t kHeaderSize = kContentIdSize + 20;  // 52
// Largest value a box size field may hold.
inline constexpr std::uint64_t kMaxBoxSize = 2'147'483'647;

// Base 62 text of bytes: the number 0x01 || bytes, least significant digit
// first, alphabet 0-9 A-Z a-z. Empty input gives the empty text.
std::string encode_base62(std::span<const std::uint8_t> bytes);

// The bytes whose encode_base62 is exactly `text`, or nothing when `text` is
// not such an encoding (wrong characters, not canonical).
std::optional<std::vector<std::uint8_t>> decode_base62(std::string_view text);

// The content identifier: the raw digest bytes (32 in this program).
class ContentId {
 public:
  explicit ContentId(std::span<const std::uint8_t> bytes)
      : bytes_(bytes.begin(), bytes.end()) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // encode_base62 of the bytes; used in the key request's address.
  std::string text() const { return encode_base62(bytes_); }

  friend bool operator==(const ContentId&, const ContentId&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

enum class HeaderError {
  TooLarge,  // a box size would exceed kMaxBoxSize
};

struct Header {
  ContentId content_id;
  std::uint32_t version = kHeaderVersion;

  // The header bytes (identifier length + 20), or TooLarge.
  std::expected<std::vector<std::uint8_t>, HeaderError> to_bytes() const;

  // Outer box size for an identifier of `id_size` bytes, or nothing when a
  // size field would exceed kMaxBoxSize. Lets the limit be checked without
  // allocating a huge identifier.
  static std::optional<std::uint32_t> outer_box_size(std::size_t id_size);
};

// Reads a header written by Header::to_bytes for a 32-byte identifier.
// `bytes` is the start of a file (at least kHeaderSize bytes unless the file
// is shorter). On failure the text names what is wrong, e.g. a truncated
// file, a wrong box size, box type or version.
std::expected<Header, std::string> parse_header(std::span<const std::uint8_t> bytes);

}  // namespace drm
