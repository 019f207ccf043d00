// Address handling for the key request: the composed address text is parsed
// and serialised the way a WHATWG URL parser does for http and https, so the
// address that is sent and the one shown in error texts are the same text.
//
// Values and plain functions over text; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace drm::detail {

struct HttpUrl {
  std::string href;    // full serialisation
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case name, dotted IPv4 or "[...]" IPv6
  std::uint16_t port;  // explicit or the scheme's default
  std::string path;    // starts with "/"
  std::string query;   // "" or "?..."
  std::string fragment;  // "" or "#..."
};

// Why an address gave no HttpUrl.
struct UrlRefusal {
  // The standard reads the address, but it holds what we do not go to: a
  // user name or password, or a host that would need IDNA. False for an
  // address that does not parse at all.
  bool valid = false;
  // For a valid address, its text for error messages: normalised as far as
  // we read it (a host needing IDNA stays as written), any password shown
  // as "***".
  std::string shown;
};

// Parses an http:// or https:// address, relative to `base` when one is
// given (as a redirect's Location is read against the address that gave
// it). Beyond the standard, it refuses (as valid) a user name or password
// in the address and a non-ASCII host (which would need IDNA); a label that
// starts with "xn--" must be valid Punycode of a valid label.
std::expected<HttpUrl, UrlRefusal> read_http_url(std::string_view text,
                                                 const HttpUrl* base = nullptr);

// read_http_url without the reason: nothing when it refuses.
std::optional<HttpUrl> parse_http_url(std::string_view text, const HttpUrl* base = nullptr);

// A redirect's Location (header bytes) against the address that gave it.
// Bytes that are not UTF-8 are kept as they are, percent-encoded ("\xE9"
// becomes "%E9"), where text input would turn them into U+FFFD.
std::expected<HttpUrl, UrlRefusal> read_location(std::string_view bytes, const HttpUrl& base);

// Same scheme, host and port (defaults filled in).
bool same_origin(const HttpUrl& a, const HttpUrl& b);

}  // namespace drm::detail
