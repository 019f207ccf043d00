// Proxy choice for the key request. We read the settings ourselves instead
// of letting curl do it: curl ignores upper-case HTTP_PROXY, and we want the
// same rules for every scheme and a fixed answer to pass to every redirect
// hop explicitly.
#include "proxy.hpp"

#include <algorithm>
#include <cctype>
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
std::string utf8_of(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes,
                      nullptr, nullptr);
  return text;
}

// HKEY_CURRENT_USER\...\Internet Settings. Minimal on purpose: no
// ProxyOverride, no automatic configuration scripts.
std::optional<InternetSettings> read_registry_settings() {
  constexpr const wchar_t* k_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  DWORD enabled = 0;
  DWORD size = sizeof(enabled);
  if (RegGetValueW(HKEY_CURRENT_USER, k_key, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  InternetSettings settings;
  settings.enabled = enabled != 0;
  size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, k_key, L"ProxyServer", RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS ||
      size == 0) {
    return settings;
  }
  std::wstring server(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(server.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, k_key, L"ProxyServer", RRF_RT_REG_SZ, nullptr, server.data(),
                   &size) != ERROR_SUCCESS) {
    return settings;
  }
  server.resize(server.find(L'\0') == std::wstring::npos ? server.size() : server.find(L'\0'));
  settings.server = utf8_of(server);
  return settings;
}
#endif

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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

std::string settings_proxy_for(std::string_view scheme, const ReadInternetSettings& read) {
  const auto settings = read();
  if (!settings || !settings->enabled) return {};
  const std::string_view server = trimmed(settings->server);
  if (server.find('=') == std::string_view::npos) return std::string(server);

  // "http=host:port;https=host:port;ftp=..." (scheme names in any case).
  std::string_view rest = server;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = trimmed(entry.substr(0, equals));
      const bool match = name.size() == scheme.size() &&
                         std::equal(name.begin(), name.end(), scheme.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                         });
      if (match) return std::string(trimmed(entry.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

ProxyChoice proxy_for(std::string_view scheme, const GetEnv& getenv,
                      const ReadInternetSettings& read) {
  ProxyChoice choice = proxy_for(scheme, getenv);
  if (choice.proxy.empty()) choice.proxy = settings_proxy_for(scheme, read);
  return choice;
}

ProxyChoice system_proxy_for(std::string_view scheme) {
  const GetEnv getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
#ifdef _WIN32
  return proxy_for(scheme, getenv, read_registry_settings);
#else
  return proxy_for(scheme, getenv);
#endif
}

}  // namespace drm::detail
