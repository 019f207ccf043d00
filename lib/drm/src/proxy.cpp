// Proxy choice for the key request. We read the settings ourselves instead
// of letting curl do it: curl ignores upper-case HTTP_PROXY, and we want the
// same rules for every scheme and a fixed answer to pass to every redirect
// hop explicitly.
#include "proxy.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drm::detail {
namespace {

// The first of `names` that is set to a non-empty value. An empty variable
// counts as unset, so `http_proxy=` never hides a meaningful HTTP_PROXY or
// all_proxy.
std::string first_set(std::initializer_list<const char*> names, const GetEnv& getenv) {
  for (const char* name : names) {
    if (auto value = getenv(name); value && !value->empty()) return *value;
  }
  return {};
}

#ifdef _WIN32
// The per-user proxy of Internet Settings, when it is switched on.
// ProxyServer is either "host:port" for every scheme or a list such as
// "http=host:port;https=host:port". Minimal on purpose: no ProxyOverride,
// no automatic configuration scripts.
std::string registry_proxy(std::string_view scheme) {
  constexpr const char* k_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  DWORD enabled = 0;
  DWORD size = sizeof(enabled);
  if (RegGetValueA(HKEY_CURRENT_USER, k_key, "ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                   &size) != ERROR_SUCCESS ||
      enabled == 0) {
    return {};
  }
  size = 0;
  if (RegGetValueA(HKEY_CURRENT_USER, k_key, "ProxyServer", RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string server(size, '\0');
  if (RegGetValueA(HKEY_CURRENT_USER, k_key, "ProxyServer", RRF_RT_REG_SZ, nullptr, server.data(),
                   &size) != ERROR_SUCCESS) {
    return {};
  }
  server.resize(server.find('\0') == std::string::npos ? server.size() : server.find('\0'));
  if (server.find('=') == std::string::npos) return server;

  const std::string wanted = std::string(scheme) + "=";
  std::string_view rest = server;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    if (entry.substr(0, wanted.size()) == wanted) return std::string(entry.substr(wanted.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}
#endif

}  // namespace

bool is_loopback_host(std::string_view host) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  };
  if (host.starts_with('[')) {
    if (host == "[::1]") return true;
    // ::ffff:127.x.y.z, serialised in hex as [::ffff:7fxx:yyzz].
    constexpr std::string_view kMapped = "[::ffff:7f";
    if (!host.starts_with(kMapped) || !host.ends_with(']')) return false;
    const std::string_view rest = host.substr(kMapped.size(), host.size() - kMapped.size() - 1);
    if (rest.size() < 4 || rest.size() > 7 || !is_hex(rest[0]) || !is_hex(rest[1]) ||
        rest[2] != ':') {
      return false;
    }
    return std::all_of(rest.begin() + 3, rest.end(), is_hex);
  }
  // Addresses come normalised to four dotted decimal parts; a name cannot
  // consist of digits and dots alone.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return host.starts_with("127.");
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost");
}

ProxyChoice proxy_for(std::string_view scheme, const GetEnv& getenv) {
  ProxyChoice choice;
  if (scheme == "http") {
    // Under CGI the request's "Proxy:" header arrives as HTTP_PROXY, so a
    // remote client could route our request (and its key) through itself.
    const bool cgi = getenv("REQUEST_METHOD").has_value();
    choice.proxy = cgi ? first_set({"http_proxy"}, getenv)
                       : first_set({"http_proxy", "HTTP_PROXY"}, getenv);
  } else if (scheme == "https") {
    choice.proxy = first_set({"https_proxy", "HTTPS_PROXY"}, getenv);
  }
  if (choice.proxy.empty()) choice.proxy = first_set({"all_proxy", "ALL_PROXY"}, getenv);
  choice.no_proxy = first_set({"no_proxy", "NO_PROXY"}, getenv);
  return choice;
}

ProxyChoice system_proxy_for(std::string_view scheme) {
  ProxyChoice choice = proxy_for(scheme, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
#ifdef _WIN32
  if (choice.proxy.empty()) choice.proxy = registry_proxy(scheme);
#endif
  return choice;
}

}  // namespace drm::detail
