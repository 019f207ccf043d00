// Address handling for the key request: the composed address text is parsed
// and serialised the way a WHATWG URL parser does for http and https, so the
// address that is sent and the one shown in error texts are the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drm::detail {

struct HttpUrl {
  std::string href;    // full serialisation
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case name or dotted IPv4
  std::uint16_t port;  // explicit or the scheme's default
  std::string path;    // starts with "/"
  std::string query;   // "" or "?..."
  std::string fragment;  // "" or "#..."
};

// Parses an http:// or https:// address, relative to `base` when one is
// given (as a redirect's Location is read against the address that gave
// it); nothing when it does not parse or names another scheme. Beyond the
// standard, it also gives nothing for a user name or password in the
// address, an IPv6 literal or a non-ASCII host (which would need IDNA); a
// label that starts with "xn--" must be valid Punycode of a valid label.
std::optional<HttpUrl> parse_http_url(std::string_view text, const HttpUrl* base = nullptr);

// Same scheme, host and port (defaults filled in).
bool same_origin(const HttpUrl& a, const HttpUrl& b);

}  // namespace drm::detail
