// Which proxy a request uses, read from the environment (or, on Windows,
// the per-user Internet Settings) by us rather than by curl, so that upper
// and lower case variables behave alike for every scheme.
//
// Plain functions; thread-safe while no thread changes the environment,
// which system_proxy_for reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drm::detail {

struct ProxyChoice {
  std::string proxy;     // "" for a direct connection
  std::string no_proxy;  // host list for CURLOPT_NOPROXY
};

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// The proxy settings for a request with `scheme` ("http" or "https").
// Lower-case variables win over upper-case ones. HTTP_PROXY (upper case) is
// ignored when REQUEST_METHOD is set: under CGI a client controls it.
ProxyChoice proxy_for(std::string_view scheme, const GetEnv& getenv);

// Whether `host` (as parse_http_url gives it: lower case, IPv4 dotted, an
// IPv6 literal in brackets) names this machine's loopback interface:
// "localhost" and names under ".localhost" (which curl resolves to loopback
// itself), 127.0.0.0/8, [::1] and the IPv4-mapped [::ffff:127.x.y.z]. Such a
// request never goes through a proxy, whatever the settings: a proxy would
// see a plain-HTTP request whole, API key included, and would reach its own
// loopback rather than ours.
bool is_loopback_host(std::string_view host);

// The per-user proxy of Windows' Internet Settings: the values
// "ProxyEnable" and "ProxyServer".
struct InternetSettings {
  bool enabled = false;
  std::string server;  // "host:port", or "http=host:port;https=host:port;..."
};
// Reads the settings; nothing when there are none. A seam for tests.
using ReadInternetSettings = std::function<std::optional<InternetSettings>()>;

// The proxy the settings give for `scheme`: "" when they are off or name
// none for it. A server list without "=" applies to every scheme.
std::string settings_proxy_for(std::string_view scheme, const ReadInternetSettings& read);

// proxy_for over `getenv`, then, when that gives no proxy, the Internet
// Settings.
ProxyChoice proxy_for(std::string_view scheme, const GetEnv& getenv,
                      const ReadInternetSettings& read);

// proxy_for with the process environment (and on Windows the current user's
// Internet Settings from the registry).
ProxyChoice system_proxy_for(std::string_view scheme);

}  // namespace drm::detail
