// Parsing and serialising the key request's address the way a WHATWG URL
// parser does for absolute http and https addresses.
//
// The address is composed by plain concatenation from the base address, the
// application identifier (arbitrary user text) and the identifier text. curl
// would reject a space, keep "%2e%2e", escape non-ASCII in lower-case hex and
// drop a fragment, so the address that is sent and the one the user reads
// would both differ from what a browser makes of the same text. We normalise
// it here and hand curl the finished text.
//
// Redirect targets are read the same way, relative to the address that
// gave them, so that what we request next is what a browser would request.
//
// Scope, chosen for our fixed http/https bases: user names and passwords are
// refused (an "@" before the path); hosts must be ASCII after
// percent-decoding (no IDNA: the one IDNA library at hand follows IDNA2008,
// which refuses hosts the standard's own mapping takes); "xn--" labels must
// decode (is_valid_a_label); a base is always http or https. Such a refused
// address is still read to its end, so that a redirect to it can fail with
// the address it names rather than pass for a reply.
// Everything else follows the standard's state machine for special schemes,
// IPv6 literals included.

#include "url.hpp"

#ifdef ZORV_HAVE_IDN2
#include <idn2.h>
#endif

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace drm::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Why a part of an address was refused: it does not parse, or it parses
// but names what we do not support.
enum class Refused { Invalid, Unsupported };

// Length of the well-formed UTF-8 sequence at text[i], 0 when none starts
// there (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  if (lead <= 0x7F) return 1;
  std::size_t length = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned b = byte(i + k);
    if (b < (k == 1 ? lower : 0x80) || b > (k == 1 ? upper : 0xBF)) return 0;
  }
  return length;
}

// UTF-8 decoding with replacement, as browsers decode URL input: every
// maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned b = static_cast<unsigned char>(text[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out.push_back(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it may start the next sequence.
      cp = 0;
      needed = 0;
      seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      cp = 0;
      needed = 0;
      seen = 0;
    }
  }
  if (needed != 0) out.push_back(kReplacement);
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool needs_encoding(char32_t c, EncodeSet set) {
  // C0 controls and everything above "~" are encoded in every set; "%" never.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::Userinfo) {
    switch (c) {
      case U'/': case U':': case U';': case U'=': case U'@': case U'[': case U'\\':
      case U']': case U'|':
        return true;
      default:
        set = EncodeSet::Path;  // and everything the path set encodes
    }
  }
  switch (c) {
    case U' ':
    case U'"':
    case U'<':
    case U'>':
      return true;
    case U'`':
      return set == EncodeSet::Fragment || set == EncodeSet::Path;
    case U'#':
      return set != EncodeSet::Fragment;
    case U'\'':
      return set == EncodeSet::SpecialQuery;
    case U'?':
    case U'^':
    case U'{':
    case U'}':
      return set == EncodeSet::Path;
    default:
      return false;
  }
}

void append_encoded(char32_t c, EncodeSet set, std::string& out) {
  if (!needs_encoding(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(c, bytes);
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "." and "%2e" (percent-encoded dots count as dots).
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero
// octal. Values are capped just above 2^32 so that nothing overflows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Whether the host is to be read as an IPv4 address: its last label (a
// trailing empty label aside) is a number.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && c >= '0' && c <= '9';
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier parts left over.
  const std::size_t left = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * left))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Whether an ASCII label that starts with "xn--" is a valid A-label: its
// Punycode decodes to a valid internationalised label that encodes back to
// the same text. libidn2 does the decoding and the checks; its rules
// (IDNA2008) are stricter than the standard's own mapping in a few places
// (symbols such as U+2603 are refused), which only ever refuses a host.
#ifdef ZORV_HAVE_IDN2
bool is_valid_a_label(std::string_view label) {
  const std::string text(label);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return false;
  const bool same = text == out;
  idn2_free(out);
  return same;
}
#else
// Built without libidn2 (the Windows cross build: Debian ships no libidn2
// for mingw-w64): no A-label can be checked, so none is accepted. Only a
// redirect target can name one; refusing it never sends a request to a host
// other than the one named.
bool is_valid_a_label(std::string_view) { return false; }
#endif

// A label we cannot check is not known to be invalid.
#ifdef ZORV_HAVE_IDN2
constexpr Refused kUncheckedALabel = Refused::Invalid;
#else
constexpr Refused kUncheckedALabel = Refused::Unsupported;
#endif

// An IPv6 literal (the text between "[" and "]") to its eight 16-bit
// pieces: hexadecimal groups, one "::" for a run of zeros, and a dotted IPv4
// address in the last 32 bits.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> char32_t { return k < input.size() ? input[k] : 0; };
  const auto hex = [](char32_t c) { return c < 0x80 ? hex_value(static_cast<char>(c)) : -1; };
  if (at(0) == U':') {
    if (at(1) != U':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[i] == U':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex(at(i)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == U'.') {
      // The last two pieces as a dotted IPv4 address.
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      int numbers_seen = 0;
      while (i < input.size()) {
        if (numbers_seen > 0) {
          if (input[i] != U'.' || numbers_seen == 4) return std::nullopt;
          ++i;
        }
        if (!is_ascii_digit(at(i))) return std::nullopt;
        std::optional<unsigned> number;
        while (is_ascii_digit(at(i))) {
          const auto digit = static_cast<unsigned>(at(i) - U'0');
          if (number == 0u) return std::nullopt;  // no leading zeros
          number = number.value_or(0) * 10 + digit;
          if (*number > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == U':') {
      ++i;
      if (i == input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end.
    std::size_t swaps = piece - *compress;
    for (std::size_t last = 7; last != 0 && swaps > 0; --last, --swaps) {
      std::swap(address[last], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// "[...]": lower-case hexadecimal pieces, the first longest run of two or
// more zero pieces written as "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Host text (between "//" and the port or path) to its serialisation.
std::expected<std::string, Refused> parse_host(std::u32string_view input) {
  if (!input.empty() && input.front() == U'[') {
    if (input.back() != U']') return std::unexpected(Refused::Invalid);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(Refused::Invalid);
    return serialise_ipv6(*address);
  }
  // Written non-ASCII would need IDNA; the rest must be forbidden-free.
  bool non_ascii = false;
  std::string ascii;
  for (const char32_t c : input) {
    if (c == kReplacement) return std::unexpected(Refused::Invalid);
    if (c > 0x7F) {
      non_ascii = true;
    } else {
      ascii.push_back(static_cast<char>(c));
    }
  }
  std::string decoded;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] == '%' && i + 2 < ascii.size() && hex_value(ascii[i + 1]) >= 0 &&
        hex_value(ascii[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(ascii[i + 1]) * 16 + hex_value(ascii[i + 2])));
      i += 2;
    } else {
      decoded.push_back(ascii[i]);
    }
  }
  std::string host;
  for (std::size_t i = 0; i < decoded.size();) {
    const std::size_t length = utf8_sequence_length(decoded, i);
    // Decoded bytes that are not UTF-8 never make a host.
    if (length == 0) return std::unexpected(Refused::Invalid);
    if (length > 1) {
      non_ascii = true;
    } else if (is_forbidden_domain_byte(static_cast<unsigned char>(decoded[i]))) {
      return std::unexpected(Refused::Invalid);
    } else {
      host.push_back(ascii_lower(decoded[i]));
    }
    i += length;
  }
  if (non_ascii) return std::unexpected(Refused::Unsupported);  // would need IDNA
  if (host.empty()) return std::unexpected(Refused::Invalid);
  // An ASCII host is taken as it is, lower-cased, unless a label claims to
  // be Punycode ("xn--"): such a label must decode.
  for (const std::string_view label : split_dots(host)) {
    if (label.starts_with("xn--") && !is_valid_a_label(label)) {
      return std::unexpected(kUncheckedALabel);
    }
  }
  if (ends_in_a_number(host)) {
    auto address = parse_ipv4(host);
    if (!address) return std::unexpected(Refused::Invalid);
    return *std::move(address);
  }
  return host;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

namespace {

bool is_slash(char32_t c) { return c == U'/' || c == U'\\'; }

// The path's segments: "/" gives one empty segment, "/a/" gives "a" and "".
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// Reads the authority that starts at `pos` (slashes before it already
// skipped) into the url's host and port; `pos` ends where the authority
// does. When it refuses as Unsupported, `shown` holds the authority as an
// error text shows it.
std::expected<void, Refused> read_authority(const std::u32string& input, std::size_t& pos,
                                            HttpUrl& url, std::string& shown) {
  const std::size_t n = input.size();
  std::size_t end = pos;
  while (end < n && !is_slash(input[end]) && input[end] != U'?' && input[end] != U'#') ++end;
  std::u32string_view authority(input.data() + pos, end - pos);
  // User names and passwords have no place in our addresses; refusing them
  // keeps credentials of the address out of what curl would send. They are
  // what comes before the last "@".
  const std::size_t at = authority.rfind(U'@');
  std::u32string_view userinfo;
  if (at != std::u32string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // The port's ":" is the first one outside "[...]".
  std::size_t colon = std::u32string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::u32string_view::npos; ++i) {
    if (authority[i] == U'[') in_brackets = true;
    if (authority[i] == U']') in_brackets = false;
    if (authority[i] == U':' && !in_brackets) colon = i;
  }
  const std::u32string_view host_text = authority.substr(0, colon);
  const auto host = parse_host(host_text);
  if (!host && host.error() == Refused::Invalid) return std::unexpected(Refused::Invalid);
  url.port = default_port(url.scheme);
  if (colon != std::u32string_view::npos) {
    std::uint32_t port = 0;
    const auto digits = authority.substr(colon + 1);
    for (const char32_t c : digits) {
      if (!is_ascii_digit(c)) return std::unexpected(Refused::Invalid);
      port = port * 10 + static_cast<std::uint32_t>(c - U'0');
      if (port > 65535) return std::unexpected(Refused::Invalid);
    }
    if (!digits.empty()) url.port = static_cast<std::uint16_t>(port);
  }
  pos = end;
  if (host && at == std::u32string_view::npos) {
    url.host = *host;
    return {};
  }
  // Valid, but not ours to follow. The password is never shown.
  if (at != std::u32string_view::npos) {
    const std::size_t password = userinfo.find(U':');
    for (const char32_t c : userinfo.substr(0, password)) append_encoded(c, EncodeSet::Userinfo, shown);
    if (password != std::u32string_view::npos) shown += ":***";
    shown += '@';
  }
  if (host) {
    shown += *host;
  } else {
    for (const char32_t c : host_text) append_utf8(c, shown);
  }
  if (url.port != default_port(url.scheme)) {
    shown += ':';
    shown += std::to_string(url.port);
  }
  return std::unexpected(Refused::Unsupported);
}

// Path segments from `pos` up to the query or fragment, appended to
// `segments` with dot segments resolved as they end.
void read_path(const std::u32string& input, std::size_t& pos, std::vector<std::string>& segments) {
  const std::size_t n = input.size();
  std::string buffer;
  for (;; ++pos) {
    const bool at_end = pos >= n;
    const char32_t c = at_end ? 0 : input[pos];
    if (at_end || is_slash(c) || c == U'?' || c == U'#') {
      const bool slash = !at_end && is_slash(c);
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) return;
    } else {
      append_encoded(c, EncodeSet::Path, buffer);
    }
  }
}

// The address as code points, without the leading and trailing C0
// controls and spaces, and without tabs and line breaks anywhere.
std::u32string address_code_points(std::string_view text) {
  const std::u32string all = decode_utf8(text);
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string input;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = all[i];
    if (c != U'\t' && c != U'\n' && c != U'\r') input.push_back(c);
  }
  return input;
}

// Scheme: a letter, then letters, digits, "+", "-", "."; then ":". Sets
// url.scheme and moves `pos` past the ":" when the input starts so; false
// when it does not (the text is relative to a base).
bool read_scheme(const std::u32string& input, std::size_t& pos, HttpUrl& url) {
  const std::size_t n = input.size();
  if (n == 0 || !is_ascii_alpha(input[0])) return false;
  std::size_t at = 0;
  std::string scheme;
  while (at < n && (is_ascii_alpha(input[at]) || is_ascii_digit(input[at]) || input[at] == U'+' ||
                    input[at] == U'-' || input[at] == U'.')) {
    scheme.push_back(ascii_lower(static_cast<char>(input[at])));
    ++at;
  }
  if (at >= n || input[at] != U':') return false;
  url.scheme = std::move(scheme);
  pos = at + 1;
  return true;
}

// What a relative reference takes from `base` (host, port, path segments,
// query) and the path it adds, from `pos`. Leaves url.host empty for
// "//host/...", whose authority the caller reads.
void resolve_against(const std::u32string& input, std::size_t& pos, const HttpUrl& base,
                     HttpUrl& url, std::vector<std::string>& segments) {
  const std::size_t n = input.size();
  if (pos < n && is_slash(input[pos]) && pos + 1 < n && is_slash(input[pos + 1])) {
    return;  // "//host/...": a new authority under the base's scheme
  }
  url.host = base.host;
  url.port = base.port;
  if (pos < n && is_slash(input[pos])) {
    // "/path": from the root of the base's host.
    ++pos;
    read_path(input, pos, segments);
    return;
  }
  segments = segments_of(base.path);
  if (pos == n) {
    // Nothing at all: the base without its fragment.
    url.query = base.query;
  } else if (input[pos] == U'?' || input[pos] == U'#') {
    if (input[pos] == U'#') url.query = base.query;
  } else {
    // "name": beside the base's last segment.
    if (!segments.empty()) segments.pop_back();
    read_path(input, pos, segments);
  }
}

// "?query" and "#fragment" from `pos`, encoded.
void read_query_and_fragment(const std::u32string& input, std::size_t& pos, HttpUrl& url) {
  const std::size_t n = input.size();
  if (pos < n && input[pos] == U'?') {
    // clear() and push_back(), not = "?": GCC 12 at -O2 warns falsely
    // (-Wrestrict) on the assignment here.
    url.query.clear();
    url.query.push_back('?');
    for (++pos; pos < n && input[pos] != U'#'; ++pos) {
      append_encoded(input[pos], EncodeSet::SpecialQuery, url.query);
    }
  }
  if (pos < n && input[pos] == U'#') {
    url.fragment.push_back('#');
    for (++pos; pos < n; ++pos) append_encoded(input[pos], EncodeSet::Fragment, url.fragment);
  }
}

// The full serialisation of a parsed address.
std::string href_of(const HttpUrl& url) {
  std::string href = url.scheme + "://" + url.host;
  if (url.port != default_port(url.scheme)) {
    // Appended piecewise: GCC 12 at -O2 warns falsely (-Wrestrict) on
    // ":" + std::to_string(...).
    href += ':';
    href += std::to_string(url.port);
  }
  href += url.path;
  href += url.query;
  href += url.fragment;
  return href;
}

}  // namespace

std::expected<HttpUrl, UrlRefusal> read_http_url(std::string_view text, const HttpUrl* base) {
  const auto invalid = std::unexpected(UrlRefusal{});
  const std::u32string input = address_code_points(text);
  const std::size_t n = input.size();
  std::size_t pos = 0;
  HttpUrl url;

  const bool has_scheme = read_scheme(input, pos, url);
  if (has_scheme) {
    if (url.scheme != "http" && url.scheme != "https") return invalid;
  } else {
    if (base == nullptr) return invalid;
    url.scheme = base->scheme;
  }

  // With the base's own scheme, "http:x" is relative to the base too; only
  // "//" after the scheme starts an authority. Without a base (or with
  // another scheme) whatever follows the scheme is the authority.
  const bool relative = base != nullptr && base->scheme == url.scheme &&
                        !(has_scheme && pos + 1 < n && input[pos] == U'/' && input[pos + 1] == U'/');
  std::vector<std::string> segments;
  if (relative) resolve_against(input, pos, *base, url, segments);
  // The authority as shown for a valid address we refuse; empty otherwise.
  std::string refused_authority;
  if (url.host.empty()) {
    // Any run of "/" and "\" introduces the authority of a special scheme.
    while (pos < n && is_slash(input[pos])) ++pos;
    const auto read = read_authority(input, pos, url, refused_authority);
    if (!read && read.error() == Refused::Invalid) return invalid;
    if (pos < n && is_slash(input[pos])) ++pos;
    read_path(input, pos, segments);
  }
  for (const std::string& segment : segments) {
    url.path.push_back('/');
    url.path += segment;
  }
  read_query_and_fragment(input, pos, url);

  if (!refused_authority.empty()) {
    // The rest parsed, so the address is valid; it is only not ours.
    UrlRefusal refusal{true, url.scheme + "://" + refused_authority};
    refusal.shown += url.path;
    refusal.shown += url.query;
    refusal.shown += url.fragment;
    return std::unexpected(std::move(refusal));
  }
  url.href = href_of(url);
  return url;
}

std::optional<HttpUrl> parse_http_url(std::string_view text, const HttpUrl* base) {
  auto url = read_http_url(text, base);
  if (!url) return std::nullopt;
  return *std::move(url);
}

std::expected<HttpUrl, UrlRefusal> read_location(std::string_view bytes, const HttpUrl& base) {
  // A header is bytes. A byte that starts no UTF-8 character goes on as
  // itself, percent-encoded, the way browsers and HTTP libraries send it;
  // read as text it would become U+FFFD and another address.
  std::string text;
  text.reserve(bytes.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      text.push_back('%');
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return read_http_url(text, &base);
}

bool same_origin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace drm::detail
