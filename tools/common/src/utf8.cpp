/*
 * Walks byte strings one UTF-8 sequence at a time to check them, to repair them with replacement
 * characters, or to make control and broken bytes visible on a terminal. The three public
 * functions share sequence_at: the sign of its result tells well-formed from ill-formed, and its
 * magnitude is how far to advance. That magnitude is at least 1, so their loops end on any input.
 */
#include "zorv/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace zorv {
namespace {

// Length of the well-formed sequence at `pos`, or, when the sequence there is
// ill-formed, the negated length of its maximal subpart (at least 1). The
// ranges of the second byte are what rule out overlong forms, surrogates and
// code points above U+10FFFF.
std::ptrdiff_t sequence_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 and above lie beyond U+10FFFF. Like
  // stray continuation bytes, they fall to the last branch and count as one bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return -1;
  }

  // E2 82 at the end of the input passes i = 1 and runs out at i = 2, giving -2. E2 41 fails at i
  // = 1 and gives -1, so 41 is read next as a letter.
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return -static_cast<std::ptrdiff_t>(i);
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (b < low || b > high) return -static_cast<std::ptrdiff_t>(i);
  }
  return static_cast<std::ptrdiff_t>(length);
}

void append_hex_escape(std::string& out, const char* prefix, unsigned value, bool braces) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  if (braces) out += '{';
  if (value >= 0x10 || !braces) out += kDigits[(value >> 4) & 0x0f];
  out += kDigits[value & 0x0f];
  if (braces) out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, pos);
    if (n > 0) {
      text.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      // One mark stands for a whole subpart: 61 E2 82 62 becomes a, one U+FFFD, b.
      text.append("\xEF\xBF\xBD");  // U+FFFD
      pos += static_cast<std::size_t>(-n);
    }
  }
  return text;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::ptrdiff_t n = sequence_at(text, pos);
    if (n < 0) {
      // A subpart can be up to three bytes long, and each byte gets an escape of its own.
      for (std::size_t i = 0; i < static_cast<std::size_t>(-n); ++i) {
        append_hex_escape(out, "\\x", static_cast<std::uint8_t>(text[pos + i]), false);
      }
      pos += static_cast<std::size_t>(-n);
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    if (n == 1 && (lead < 0x20 || lead == 0x7F) && lead != '\t') {
      if (lead == 0) {
        out += "\\0";
      } else if (lead == '\n') {
        out += "\\n";
      } else if (lead == '\r') {
        out += "\\r";
      } else {
        append_hex_escape(out, "\\u", lead, true);
      }
    } else if (n == 2 && lead == 0xC2 && static_cast<std::uint8_t>(text[pos + 1]) <= 0x9F) {
      // U+0080-U+009F, the C1 controls: 0xC2 followed by 0x80-0x9F.
      append_hex_escape(out, "\\u", static_cast<std::uint8_t>(text[pos + 1]), true);
    } else {
      out.append(text.substr(pos, static_cast<std::size_t>(n)));
    }
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace zorv
