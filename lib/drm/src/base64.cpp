// Base64, standard alphabet with "=" padding.
//
// The decoder is written here rather than taken from OpenSSL because
// OpenSSL's decoders are lenient (white space, missing padding, stray bits);
// a content key must have exactly one accepted spelling.
#include "drm/base64.hpp"

#include <array>

namespace drm {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digit value of each byte, or -1 for bytes outside the alphabet ("=" too).
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(bytes[i]) << 16 | static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::optional<SecretBytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  // Reserved in full up front: the decoded bytes are a secret, and a
  // reallocation would leave an unwiped copy behind.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const auto fail = [&out]() -> std::optional<SecretBytes> {
    cleanse(out.data(), out.size());
    return std::nullopt;
  };

  const std::size_t digits = text.size() - padding;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::uint32_t bits = 0;
    std::size_t count = 0;  // digits in this group
    for (std::size_t k = 0; k < 4 && group + k < digits; ++k, ++count) {
      const int value = value_of(text[group + k]);
      if (value < 0) return fail();  // also "=" anywhere but the end
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    bits <<= 6 * (4 - count);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (count >= 3) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (count == 4) out.push_back(static_cast<std::uint8_t>(bits));
    // The bits below the last whole byte must be zero, or two texts would
    // decode to the same bytes.
    const std::uint32_t unused = count == 2 ? (bits & 0xFFFF) : count == 3 ? (bits & 0xFF) : 0;
    if (unused != 0) return fail();
  }
  return SecretBytes(std::move(out));
}

}  // namespace drm
