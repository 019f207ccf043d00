// The proxy from Windows' per-user Internet Settings, read through an
// injected reader so the same rules are checked on every platform: off means
// none, a bare server serves every scheme, the "scheme=server;..." list
// gives each scheme its own, and the environment comes first.
#include "proxy.hpp"

#include <gtest/gtest.h>

namespace drm::detail {
namespace {

ReadInternetSettings settings(bool enabled, std::string server) {
  return [=]() -> std::optional<InternetSettings> {
    return InternetSettings{enabled, server};
  };
}

TEST(InternetSettingsProxy, ServerForEachScheme) {
  const struct {
    bool enabled;
    const char* server;
    const char* scheme;
    const char* proxy;
  } cases[] = {
      {true, "proxy.lan:3128", "http", "proxy.lan:3128"},
      {true, "proxy.lan:3128", "https", "proxy.lan:3128"},
      {false, "proxy.lan:3128", "https", ""},
      {true, "", "https", ""},
      {true, "http=h:1;https=s:2", "http", "h:1"},
      {true, "http=h:1;https=s:2", "https", "s:2"},
      {true, "https=s:2;http=h:1", "http", "h:1"},
      {true, "ftp=f:21;socks=k:1080", "https", ""},
      {true, "http=h:1", "https", ""},
      // Blanks around entries and any letter case of the scheme's name.
      {true, " HTTP = h:1 ; Https=s:2;", "https", "s:2"},
      {true, "HTTP=h:1", "http", "h:1"},
      // "httpx" is not "http".
      {true, "httpx=x:1;http=h:1", "http", "h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " with '" + c.server + "'" + (c.enabled ? "" : " off"));
    EXPECT_EQ(settings_proxy_for(c.scheme, settings(c.enabled, c.server)), c.proxy);
  }
  const ReadInternetSettings none = [] { return std::optional<InternetSettings>(); };
  EXPECT_EQ(settings_proxy_for("https", none), "");
}

TEST(InternetSettingsProxy, EnvironmentComesFirst) {
  const auto read = settings(true, "http=h:1;https=s:2");
  const GetEnv empty = [](const char*) { return std::optional<std::string>(); };
  const GetEnv with_https = [](const char* name) {
    return std::string(name) == "https_proxy" ? std::optional<std::string>("env:1")
                                              : std::nullopt;
  };
  EXPECT_EQ(proxy_for("https", empty, read).proxy, "s:2");
  EXPECT_EQ(proxy_for("https", with_https, read).proxy, "env:1");
  // Only the proxy falls back; no_proxy stays the environment's.
  EXPECT_EQ(proxy_for("http", with_https, read).proxy, "h:1");
  EXPECT_EQ(proxy_for("http", with_https, read).no_proxy, "");
}

}  // namespace
}  // namespace drm::detail
