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
// which refuses hosts the standard's own mapping takes) and may not be IPv6
// literals; "xn--" labels must decode (is_valid_a_label); a base is always
// http or https.
// Everything else follows the standard's state machine for special schemes.

#include "url.hpp"

#ifdef ZORV_HAVE_IDN2
#include <idn2.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace drm::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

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

enum class EncodeSet { Fragment, SpecialQuery, Path };

bool needs_encoding(char32_t c, EncodeSet set) {
  // C0 controls and everything above "~" are encoded in every set; "%" never.
  if (c < 0x20 || c > 0x7E) return true;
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

// Host text (between "//" and the port or path) to its serialisation.
std::optional<std::string> parse_host(std::u32string_view input) {
  std::string ascii;
  for (const char32_t c : input) {
    if (c > 0x7F) return std::nullopt;  // would need IDNA
    ascii.push_back(static_cast<char>(c));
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
  for (const char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x7F) return std::nullopt;  // would need IDNA
    if (is_forbidden_domain_byte(b)) return std::nullopt;
    host.push_back(ascii_lower(c));
  }
  if (host.empty()) return std::nullopt;
  // An ASCII host is taken as it is, lower-cased, unless a label claims to
  // be Punycode ("xn--"): such a label must decode.
  for (const std::string_view label : split_dots(host)) {
    if (label.starts_with("xn--") && !is_valid_a_label(label)) return std::nullopt;
  }
  if (ends_in_a_number(host)) return parse_ipv4(host);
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
// does.
bool read_authority(const std::u32string& input, std::size_t& pos, HttpUrl& url) {
  const std::size_t n = input.size();
  std::size_t end = pos;
  while (end < n && !is_slash(input[end]) && input[end] != U'?' && input[end] != U'#') ++end;
  const std::u32string_view authority(input.data() + pos, end - pos);
  // User names and passwords have no place in our addresses; refusing them
  // keeps credentials of the address out of what curl would send.
  if (authority.find(U'@') != std::u32string_view::npos) return false;
  const std::size_t colon = authority.find(U':');
  const auto host = parse_host(authority.substr(0, colon));
  if (!host) return false;
  url.host = *host;
  url.port = default_port(url.scheme);
  if (colon != std::u32string_view::npos) {
    std::uint32_t port = 0;
    const auto digits = authority.substr(colon + 1);
    for (const char32_t c : digits) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - U'0');
      if (port > 65535) return false;
    }
    if (!digits.empty()) url.port = static_cast<std::uint16_t>(port);
  }
  pos = end;
  return true;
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

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view text, const HttpUrl* base) {
  std::u32string all = decode_utf8(text);
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go
  // wherever they are.
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string input;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = all[i];
    if (c != U'\t' && c != U'\n' && c != U'\r') input.push_back(c);
  }
  const std::size_t n = input.size();
  std::size_t pos = 0;

  HttpUrl url;

  // Scheme: a letter, then letters, digits, "+", "-", "."; then ":". Text
  // that does not start so has no scheme and is relative to the base.
  bool has_scheme = false;
  if (n > 0 && is_ascii_alpha(input[0])) {
    std::size_t at = 0;
    std::string scheme;
    while (at < n && (is_ascii_alpha(input[at]) || is_ascii_digit(input[at]) || input[at] == U'+' ||
                      input[at] == U'-' || input[at] == U'.')) {
      scheme.push_back(ascii_lower(static_cast<char>(input[at])));
      ++at;
    }
    if (at < n && input[at] == U':') {
      has_scheme = true;
      url.scheme = std::move(scheme);
      pos = at + 1;
    }
  }
  if (has_scheme) {
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  } else {
    if (base == nullptr) return std::nullopt;
    url.scheme = base->scheme;
  }

  // With the base's own scheme, "http:x" is relative to the base too; only
  // "//" after the scheme starts an authority. Without a base (or with
  // another scheme) whatever follows the scheme is the authority.
  const bool relative = base != nullptr && base->scheme == url.scheme &&
                        !(has_scheme && pos + 1 < n && input[pos] == U'/' && input[pos + 1] == U'/');

  std::vector<std::string> segments;
  if (relative && pos < n && is_slash(input[pos]) && pos + 1 < n && is_slash(input[pos + 1])) {
    // "//host/...": a new authority under the base's scheme.
  } else if (relative) {
    url.host = base->host;
    url.port = base->port;
    if (pos < n && is_slash(input[pos])) {
      // "/path": from the root of the base's host.
      ++pos;
      read_path(input, pos, segments);
    } else {
      segments = segments_of(base->path);
      if (pos == n) {
        // Nothing at all: the base without its fragment.
        url.query = base->query;
      } else if (input[pos] == U'?' || input[pos] == U'#') {
        if (input[pos] == U'#') url.query = base->query;
      } else {
        // "name": beside the base's last segment.
        if (!segments.empty()) segments.pop_back();
        read_path(input, pos, segments);
      }
    }
  }
  if (url.host.empty()) {
    // Any run of "/" and "\" introduces the authority of a special scheme.
    while (pos < n && is_slash(input[pos])) ++pos;
    if (!read_authority(input, pos, url)) return std::nullopt;
    if (pos < n && is_slash(input[pos])) ++pos;
    read_path(input, pos, segments);
  }
  for (const std::string& segment : segments) {
    url.path.push_back('/');
    url.path += segment;
  }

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

  url.href = url.scheme + "://" + url.host;
  if (url.port != default_port(url.scheme)) {
    // Appended piecewise: GCC 12 at -O2 warns falsely (-Wrestrict) on
    // ":" + std::to_string(...).
    url.href += ':';
    url.href += std::to_string(url.port);
  }
  url.href += url.path;
  url.href += url.query;
  url.href += url.fragment;
  return url;
}

bool same_origin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace drm::detail
