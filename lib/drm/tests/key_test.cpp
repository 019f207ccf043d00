// The key service client against raw loopback servers: what goes on the
// wire, how every reply and failure is reported, redirects, the credential's
// scope, proxies and trust.
#include "drm/key.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

#include "proxy.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace drm {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::TestServer;

// Sets and unsets environment variables, restoring them all at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
      return;
    }
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* const k_proxy_variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                         "REQUEST_METHOD"};

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One line per outcome, so a table row names everything it expects:
// "key <hex>", "Unauthorized | <text>", "Other <status> <name> | <text>",
// "Http | <text>".
std::string describe(const std::expected<SecretBytes, DrmError>& result) {
  if (result) return "key " + hex(result->bytes());
  const DrmError& error = result.error();
  if (std::holds_alternative<Unauthorized>(error.value)) return "Unauthorized | " + error.text();
  if (const auto* other = std::get_if<Other>(&error.value)) {
    return "Other " + std::to_string(other->status) + " " + other->name + " | " + error.text();
  }
  return "Http | " + error.text();
}

std::string reply(std::string_view status, std::string_view body, std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

const std::string k_key_reply = reply("200 OK", R"({"data":{"key":"AAECAw=="}})");

// Reads the request, then sends `bytes`.
test::Handler answer(std::string bytes) {
  return [bytes = std::move(bytes)](Connection& connection) {
    connection.read_head();
    connection.send(bytes);
  };
}

// "/path" of a request head's first line.
std::string target_of(const std::string& head) {
  const auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

ClientSettings settings_for(std::string base, std::chrono::milliseconds total = 2s) {
  ClientSettings settings;
  settings.connect_timeout = 2s;
  settings.total_timeout = total;
  settings.base_url = std::move(base);
  return settings;
}

std::expected<SecretBytes, DrmError> fetch(const ClientSettings& settings,
                                           std::string_view app_id = "app",
                                           std::string_view app_key = "secret",
                                           std::string_view env = "prod") {
  HttpClient client = build_http_client(settings);
  return request_content_key(client, app_id, app_key, env, "ID");
}

// Every test starts without proxy settings, whatever the machine has.
class KeyClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : k_proxy_variables) env_.unset(name);
  }
  ScopedEnv env_;
};

TEST(ServiceBaseUrl, EnvironmentTable) {
  const std::string host(public_host());
  const struct {
    std::optional<std::string_view> env;
    std::string expected;
  } rows[] = {
      {"prod", "https://" + host + "/prod"},
      {"dev", "https://" + host + "/dev"},
      {"local", "http://localhost:9000/local"},
      {"Prod", "https://" + host},
      {"PROD", "https://" + host},
      {"prod ", "https://" + host},
      {" dev", "https://" + host},
      {"staging", "https://" + host},
      {"", "https://" + host},
      {std::nullopt, "https://" + host},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(service_base_url(row.env), row.expected)
        << "env " << (row.env ? "\"" + std::string(*row.env) + "\"" : "(none)");
  }
}

// A base address given by a user is normalised, and refused where the
// request could not be appended to it or would carry credentials of its own.
TEST(ServiceBaseUrl, GivenAddressesAreNormalisedOrRefused) {
  const struct {
    std::string_view text;
    std::optional<std::string> expected;  // nothing: refused
  } rows[] = {
      {"http://keys.example:9000/local", "http://keys.example:9000/local"},
      {"HTTP://Keys.Example:9000/local/", "http://keys.example:9000/local"},
      {"https://keys.example:443/", "https://keys.example"},
      {"http://10.0.0.1:9000/a/../local", "http://10.0.0.1:9000/local"},
      {"ftp://keys.example/local", std::nullopt},
      {"keys.example:9000", std::nullopt},
      {"", std::nullopt},
      {"http://user:pw@keys.example/local", std::nullopt},
      {"http://keys.example/local?x=1", std::nullopt},
      {"http://keys.example/local#top", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto parsed = parse_service_url(row.text);
    if (row.expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *row.expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(ProxyFor, VariablesByScheme) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::string_view scheme;
    std::string proxy;
    std::string no_proxy;
  } rows[] = {
      {{}, "http", "", ""},
      {{{"http_proxy", "a"}}, "http", "a", ""},
      {{{"HTTP_PROXY", "A"}}, "http", "A", ""},
      {{{"http_proxy", "a"}, {"HTTP_PROXY", "A"}}, "http", "a", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "A"}}, "http", "A", ""},
      {{{"http_proxy", "a"}}, "https", "", ""},
      {{{"https_proxy", "s"}, {"HTTPS_PROXY", "S"}}, "https", "s", ""},
      {{{"HTTPS_PROXY", "S"}}, "https", "S", ""},
      {{{"HTTPS_PROXY", "S"}}, "http", "", ""},
      {{{"all_proxy", "x"}, {"ALL_PROXY", "X"}}, "https", "x", ""},
      {{{"ALL_PROXY", "X"}, {"http_proxy", "a"}}, "http", "a", ""},
      {{{"ALL_PROXY", "X"}, {"http_proxy", "a"}}, "https", "X", ""},
      // Under CGI the client sets HTTP_PROXY through its "Proxy:" header.
      {{{"HTTP_PROXY", "A"}, {"REQUEST_METHOD", "GET"}}, "http", "", ""},
      {{{"HTTP_PROXY", "A"}, {"ALL_PROXY", "X"}, {"REQUEST_METHOD", "GET"}}, "http", "X", ""},
      {{{"http_proxy", "a"}, {"REQUEST_METHOD", "GET"}}, "http", "a", ""},
      {{{"HTTPS_PROXY", "S"}, {"REQUEST_METHOD", "GET"}}, "https", "S", ""},
      {{{"no_proxy", "n"}, {"NO_PROXY", "N"}}, "https", "", "n"},
      {{{"NO_PROXY", "N"}, {"https_proxy", "s"}}, "https", "s", "N"},
  };
  for (const auto& row : rows) {
    const auto choice = detail::proxy_for(row.scheme, [&](const char* name) {
      const auto it = row.env.find(name);
      return it == row.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    std::string input = std::string(row.scheme) + " with";
    for (const auto& [name, value] : row.env) input += " " + name + "=" + value;
    EXPECT_EQ(choice.proxy, row.proxy) << input;
    EXPECT_EQ(choice.no_proxy, row.no_proxy) << input;
  }
}

TEST(ProxyFor, LoopbackHosts) {
  const struct {
    std::string_view host;
    bool loopback;
  } rows[] = {
      {"localhost", true},        {"localhost.", true},
      {"keys.localhost", true},   {"127.0.0.1", true},
      {"127.255.255.254", true},  {"[::1]", true},
      {"[::ffff:7f00:1]", true},  {"[::ffff:7f12:3456]", true},
      {"xlocalhost", false},      {"localhost.example", false},
      {"127.example", false},     {"128.0.0.1", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},
      {"[::2]", false},           {"[::ffff:8000:1]", false},
      {"[::ffff:7f00:1:2]", false}, {"drm-service.invalid", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(detail::is_loopback_host(row.host), row.loopback) << row.host;
  }
}

TEST_F(KeyClient, SendsExactlyMethodPathAcceptAndKey) {
  TestServer server(answer(k_key_reply));
  const auto key = fetch(settings_for(server.origin() + "/local"));
  EXPECT_EQ(describe(key), "key 00010203");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /local/cp/app/drm/ID HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                  "Accept: */*\r\n"
                                  "X-API-KEY: secret\r\n"
                                  "\r\n");
}

TEST_F(KeyClient, ReplyHandling) {
  const std::string decode = "Http | error decoding response body";
  const struct {
    std::string status;
    std::string headers;
    std::string body;
    std::string expected;
  } rows[] = {
      {"200 OK", "", R"({"data":{"key":"AAECAw=="}})", "key 00010203"},
      {"200 OK", "", R"({"data":{"key":""}})", "key "},
      {"200 OK", "", R"({"x":[1,{"y":null}],"data":{"z":"w","key":"/w=="},"k":{}})", "key ff"},
      {"200 OK", "", R"({"data":{}})", decode},
      {"200 OK", "", R"({"key":"AAECAw=="})", decode},
      {"200 OK", "", R"({"error":{"message":"m"}})", decode},
      {"200 OK", "", "not json", decode},
      {"200 OK", "", "", decode},
      // A key that is not canonical base64 fails the file with the same text.
      {"200 OK", "", R"({"data":{"key":"AAECAw="}})", decode},
      {"200 OK", "", R"({"data":{"key":"AB=="}})", decode},
      {"200 OK", "", R"({"data":{"key":"AAEC Aw=="}})", decode},
      {"200 OK", "", R"({"data":{"key":"-_8="}})", decode},
      {"401 Unauthorized", "", R"({"error":{"name":"BadKey","message":"key revoked"}})",
       "Unauthorized | Unauthorized: key revoked"},
      {"401 Unauthorized", "", R"({"error":{"message":""}})", "Unauthorized | Unauthorized: "},
      {"401 Unauthorized", "", "<html>nope</html>", decode},
      {"401 Unauthorized", "", "", decode},
      {"401 Unauthorized", "", R"({"message":"no error member"})", decode},
      {"403 Forbidden", "", R"({"error":{"message":"not yours"}})",
       "Other 403 LegacyError | not yours (403 Forbidden)"},
      {"403 Forbidden", "", R"({"error":{"name":null,"message":"not yours"}})",
       "Other 403 LegacyError | not yours (403 Forbidden)"},
      {"403 Forbidden", "", R"({"error":{"name":"","message":"not yours"}})",
       "Other 403  | not yours (403 Forbidden)"},
      {"429 Too Many Requests", "", R"({"error":{"name":"Quota","message":"slow down"}})",
       "Other 429 Quota | slow down (429 Too Many Requests)"},
      {"499 Whatever", "", R"({"error":{"message":""}})",
       "Other 499 LegacyError |  (499 <unknown status code>)"},
      {"500 Internal Server Error", "Content-Type: text/plain\r\n", "Internal error", decode},
      {"201 Created", "", R"({"error":{"message":"made"}})",
       "Other 201 LegacyError | made (201 Created)"},
      {"201 Created", "", R"({"data":{"key":"AAECAw=="}})", decode},
      {"204 No Content", "", "", decode},
      // 3xx replies that are not followed come back as they are.
      {"300 Multiple Choices", "Location: /elsewhere\r\n", R"({"error":{"message":"pick"}})",
       "Other 300 LegacyError | pick (300 Multiple Choices)"},
      {"305 Use Proxy", "Location: /elsewhere\r\n", R"({"error":{"message":"use"}})",
       "Other 305 LegacyError | use (305 Use Proxy)"},
      {"302 Found", "", R"({"error":{"message":"nowhere"}})",
       "Other 302 LegacyError | nowhere (302 Found)"},
      {"302 Found", "Location: ftp://127.0.0.1/key\r\n", R"({"error":{"message":"ftp"}})",
       "Other 302 LegacyError | ftp (302 Found)"},
  };
  for (const auto& row : rows) {
    TestServer server(answer(reply(row.status, row.body, row.headers)));
    const auto result = fetch(settings_for(server.origin()));
    const std::string input = row.status + " " + row.headers + row.body;
    EXPECT_EQ(describe(result), row.expected) << input;
    EXPECT_EQ(server.requests().size(), 1u) << input;
  }
}

// Serves /cp/app/drm/ID and /hop/<n>, redirecting until hop `redirects`,
// with every followed status and absolute and relative targets in turn;
// the last redirect goes to `last_location` instead when one is given.
test::Handler redirect_chain(int redirects, std::string last_location = {}) {
  return [redirects, last_location](Connection& connection) {
    const std::string head = connection.read_head();
    const std::string target = target_of(head);
    const int hop = target.starts_with("/hop/") ? std::stoi(target.substr(5)) : 0;
    if (hop >= redirects) {
      connection.send(k_key_reply);
      return;
    }
    static const char* const statuses[] = {"301 Moved Permanently", "302 Found", "303 See Other",
                                           "307 Temporary Redirect", "308 Permanent Redirect"};
    const auto host_at = head.find("\r\nHost: ") + 8;
    const std::string host = head.substr(host_at, head.find("\r\n", host_at) - host_at);
    const std::string next = "/hop/" + std::to_string(hop + 1);
    std::string location = hop % 2 == 0 ? "http://" + host + next : next;
    if (hop == redirects - 1 && !last_location.empty()) location = last_location;
    connection.send(reply(statuses[hop % 5], "moved", "Location: " + location + "\r\n"));
  };
}

TEST_F(KeyClient, FollowsNineRedirectsAndFailsOnTheTenth) {
  {
    TestServer server(redirect_chain(9));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))), "key 00010203");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(status_line(requests[9]), "GET /hop/9 HTTP/1.1");
    for (const auto& head : requests) {
      EXPECT_TRUE(head.starts_with("GET ")) << head;
      EXPECT_NE(head.find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << head;
    }
  }
  {
    TestServer server(redirect_chain(10));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))),
              "Http | error following redirect for url (" + server.origin() + "/hop/9)");
    EXPECT_EQ(server.requests().size(), 10u);
  }
}

// The tenth redirect in a row fails as one too many only when its target
// would be followed; one to an address that is never followed is that
// redirect's own error, naming the refused address.
TEST_F(KeyClient, ATenthRedirectToARefusedAddressFailsAsThatRedirect) {
  TestServer server(redirect_chain(10, "http://u:p@127.0.0.1:1/x"));
  EXPECT_EQ(describe(fetch(settings_for(server.origin()))),
            "Http | error following redirect for url (http://u:***@127.0.0.1:1/x)");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(KeyClient, KeyGoesOnlyToTheOriginalOrigin) {
  TestServer elsewhere(answer(k_key_reply));
  TestServer server([&](Connection& connection) {
    const std::string target = target_of(connection.read_head());
    if (target == "/cp/app/drm/ID") {
      connection.send(reply("302 Found", "", "Location: /same\r\n"));
    } else {
      connection.send(
          reply("307 Temporary Redirect", "", "Location: " + elsewhere.origin() + "/away\r\n"));
    }
  });
  EXPECT_EQ(describe(fetch(settings_for(server.origin()))), "key 00010203");

  const auto here = server.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(status_line(here[1]), "GET /same HTTP/1.1");
  for (const auto& head : here) EXPECT_NE(head.find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << head;
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(status_line(there[0]), "GET /away HTTP/1.1");
  EXPECT_EQ(lower(there[0]).find("x-api-key"), std::string::npos) << there[0];
}

// --- A kept-alive client: many requests, one connection ------------------

// Answers up to `per_connection` requests on each connection, keeping it
// open in between (no "Connection: close"), then closes it. `answer_for`
// gives the reply to a request head.
test::Handler serve_requests(std::size_t per_connection,
                             std::function<std::string(const std::string&)> answer_for) {
  return [per_connection, answer_for = std::move(answer_for)](Connection& connection) {
    for (std::size_t i = 0; i < per_connection; ++i) {
      const std::string head = connection.read_head();
      if (head.empty()) return;
      connection.send(answer_for(head));
    }
  };
}

std::string kept_reply(std::string_view status, std::string_view body,
                       std::string_view headers = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// Request heads (a connection closed before a request records an empty one).
std::vector<std::string> heads(const TestServer& server) {
  std::vector<std::string> result;
  for (auto& head : server.requests()) {
    if (!head.empty()) result.push_back(head);
  }
  return result;
}

TEST_F(KeyClient, KeptAliveClientReusesItsConnectionAndReopensAClosedOne) {
  // How many requests a connection serves before the server closes it
  // (without announcing it), and the connections seven requests then need.
  const struct {
    std::size_t per_connection;
    std::size_t connections;
  } rows[] = {{SIZE_MAX, 1}, {3, 3}, {1, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.per_connection) + " requests per connection");
    TestServer server(serve_requests(row.per_connection, [](const std::string&) {
      return kept_reply("200 OK", R"({"data":{"key":"AAECAw=="}})");
    }));
    KeepAliveClient client(settings_for(server.origin()));
    for (int i = 0; i < 7; ++i) {
      const std::string id = "ID" + std::to_string(i);
      EXPECT_EQ(describe(request_content_key(client, "app", "secret", "prod", id)), "key 00010203");
    }
    const auto requests = heads(server);
    ASSERT_EQ(requests.size(), 7u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(status_line(requests[i]), "GET /cp/app/drm/ID" + std::to_string(i) + " HTTP/1.1");
      EXPECT_NE(requests[i].find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << requests[i];
    }
    EXPECT_EQ(server.connections(), row.connections);
  }
}

TEST_F(KeyClient, KeptAliveClientCarriesNothingFromOneRequestToTheNext) {
  TestServer elsewhere(serve_requests(SIZE_MAX, [](const std::string&) {
    return kept_reply("200 OK", R"({"data":{"key":"AAECAw=="}})");
  }));
  // The first request is sent elsewhere, the second refused, the third
  // answered here.
  TestServer server(serve_requests(SIZE_MAX, [&](const std::string& head) {
    const std::string target = target_of(head);
    if (target == "/cp/app/drm/first") {
      return kept_reply("307 Temporary Redirect", "", "Location: " + elsewhere.origin() + "/away\r\n");
    }
    if (target == "/cp/app/drm/second") {
      return kept_reply("404 Not Found", R"({"error":{"name":"NotFound","message":"no"}})");
    }
    return kept_reply("200 OK", R"({"data":{"key":"BAUG"}})");
  }));
  KeepAliveClient client(settings_for(server.origin()));
  EXPECT_EQ(describe(request_content_key(client, "app", "secret", "prod", "first")), "key 00010203");
  EXPECT_TRUE(describe(request_content_key(client, "app", "other", "prod", "second"))
                  .starts_with("Other 404 NotFound | "));
  EXPECT_EQ(describe(request_content_key(client, "app", "k3", "prod", "third")), "key 040506");

  // Each request starts at the origin with its own key alone; the redirect
  // target never sees one.
  const auto here = heads(server);
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(status_line(here[0]), "GET /cp/app/drm/first HTTP/1.1");
  EXPECT_EQ(status_line(here[1]), "GET /cp/app/drm/second HTTP/1.1");
  EXPECT_EQ(status_line(here[2]), "GET /cp/app/drm/third HTTP/1.1");
  EXPECT_NE(here[0].find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << here[0];
  EXPECT_NE(here[1].find("\r\nX-API-KEY: other\r\n"), std::string::npos) << here[1];
  EXPECT_EQ(here[1].find("secret"), std::string::npos) << here[1];
  EXPECT_NE(here[2].find("\r\nX-API-KEY: k3\r\n"), std::string::npos) << here[2];
  EXPECT_EQ(here[2].find("secret"), std::string::npos) << here[2];
  EXPECT_EQ(here[2].find("other"), std::string::npos) << here[2];
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(lower(there[0]).find("x-api-key"), std::string::npos) << there[0];
  // One connection to the origin served all three.
  EXPECT_EQ(server.connections(), 1u);
}

// A Location is read as a browser reads it: relative to the address that
// gave it, by the same parser that made the first address.
TEST_F(KeyClient, ResolvesLocationAgainstTheCurrentAddress) {
  TestServer elsewhere(answer(k_key_reply));
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  const struct {
    std::string location;
    std::string target;  // of the second request
    bool here;           // to the same server, which is the same origin
  } rows[] = {
      {"r?q=a b", "/cp/app/drm/r?q=a%20b", true},
      {"/\xC3\xBC/x?\xC3\xA4=1", "/%C3%BC/x?%C3%A4=1", true},
      {"../../up/./a^b", "/cp/up/a%5Eb", true},
      {"?only", "/cp/app/drm/ID?only", true},
      {"#part", "/cp/app/drm/ID", true},
      {"", "/cp/app/drm/ID", true},
      {"http:x\\y", "/cp/app/drm/x/y", true},
      {"\\\\" + other + "\\z", "/z", false},
      {"/\\" + other + "/w", "/w", false},
      // Bytes that are not UTF-8 are sent as they came, percent-encoded.
      {"/hop/\xE9", "/hop/%E9", true},
      {"/\xC3\xA9\xE9\xF0\x9F?\xFF#\x80", "/%C3%A9%E9%F0%9F?%FF", true},
  };
  for (const auto& row : rows) {
    std::atomic<int> seen{0};
    TestServer server([&](Connection& connection) {
      connection.read_head();
      connection.send(seen++ == 0 ? reply("302 Found", "", "Location: " + row.location + "\r\n")
                                  : k_key_reply);
    });
    const std::size_t before = elsewhere.requests().size();
    const std::string input = "Location: " + row.location;
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))), "key 00010203") << input;
    const auto here = server.requests();
    const auto there = elsewhere.requests();
    ASSERT_EQ(here.size(), row.here ? 2u : 1u) << input;
    ASSERT_EQ(there.size(), before + (row.here ? 0u : 1u)) << input;
    const std::string& second = row.here ? here[1] : there.back();
    EXPECT_EQ(status_line(second), "GET " + row.target + " HTTP/1.1") << input;
    EXPECT_EQ(lower(second).find("x-api-key") != std::string::npos, row.here) << input << "\n" << second;
  }

  // A target that does not parse is not followed: the redirect is the reply.
  for (const std::string location : {"http://a.b.c.xn--pokxncvks/", "https://xn--/", "http://[::1/"}) {
    TestServer server(answer(reply("302 Found", R"({"error":{"message":"m"}})", "Location: " + location + "\r\n")));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))), "Other 302 LegacyError | m (302 Found)")
        << location;
    EXPECT_EQ(server.requests().size(), 1u) << location;
  }

  // The redirect error names the last address in the same form.
  TestServer loop(answer(reply("302 Found", "", "Location: r?q=a b\r\n")));
  EXPECT_EQ(describe(fetch(settings_for(loop.origin()))),
            "Http | error following redirect for url (" + loop.origin() + "/cp/app/drm/r?q=a%20b)");
}

// A valid address we do not go to (user information in it, a host that
// would need IDNA) ends the request with the redirect error and that
// address; the 3xx reply's body is not read as the answer. A password in it
// is not shown.
TEST_F(KeyClient, RedirectToARefusedAddressFails) {
  const std::string body = R"({"error":{"message":"m"}})";
  const struct {
    std::string location;
    std::string shown;  // "" for the server's own origin
  } rows[] = {
      {"http://u:p@127.0.0.1:1/x", "http://u:***@127.0.0.1:1/x"},
      {"//user@h.invalid", "http://user@h.invalid/"},
      {"http://:secret@h.invalid/", "http://:***@h.invalid/"},
      {"http://caf\xC3\xA9.invalid/k y", "http://caf\xC3\xA9.invalid/k%20y"},
      {"https://CAF%C3%A9.invalid:8443/\xE9", "https://CAF%C3%A9.invalid:8443/%E9"},
  };
  for (const auto& row : rows) {
    TestServer server(answer(reply("302 Found", body, "Location: " + row.location + "\r\n")));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))),
              "Http | error following redirect for url (" + row.shown + ")")
        << row.location;
    EXPECT_EQ(server.requests().size(), 1u) << row.location;
  }
}

// IPv6 literals are followed like any host, through a server on ::1: the
// address is sent in its normal form, and the key goes along only within
// the origin of the first request.
TEST_F(KeyClient, FollowsRedirectsToIpv6Literals) {
  if (!test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 on the loopback interface (::1)";
  TestServer v6(
      [](Connection& connection) {
        const std::string target = target_of(connection.read_head());
        connection.send(target == "/cp/app/drm/ID" ? reply("302 Found", "", "Location: /here\r\n")
                                                   : k_key_reply);
      },
      test::Loopback::V6);
  const std::string port = std::to_string(v6.port());
  TestServer v4(answer(reply("307 Temporary Redirect", "",
                             "Location: http://[0:0::0:1]:" + port + "/there?q\r\n")));

  EXPECT_EQ(describe(fetch(settings_for(v4.origin()))), "key 00010203");
  auto heads = v6.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(status_line(heads[0]), "GET /there?q HTTP/1.1");
  EXPECT_NE(heads[0].find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(lower(heads[0]).find("x-api-key"), std::string::npos) << heads[0];

  EXPECT_EQ(describe(fetch(settings_for(v6.origin()))), "key 00010203");
  heads = v6.requests();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(status_line(heads[1]), "GET /cp/app/drm/ID HTTP/1.1");
  EXPECT_EQ(status_line(heads[2]), "GET /here HTTP/1.1");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(heads[i].find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << heads[i];
  }
}

TEST_F(KeyClient, RefusesControlBytesInTheKeyBeforeSending) {
  const std::string refused[] = {"key\n", "a\r\nHost: evil", std::string("a\0b", 3), "\x01",
                                 "\x1f", "a\x7f", "\r"};
  for (const auto& key : refused) {
    TestServer server(answer(k_key_reply));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()), "app", key)), "Http | builder error")
        << "key " << hex({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    EXPECT_EQ(server.connections(), 0u);
  }

  const struct {
    std::string key;
    std::string line;
  } accepted[] = {
      {"a\tb", "X-API-KEY: a\tb"},
      {"caf\xc3\xa9", "X-API-KEY: caf\xc3\xa9"},
      {"\x80\xfe\xff", "X-API-KEY: \x80\xfe\xff"},
      {"  padded ", "X-API-KEY:   padded "},
      // A blank value is still sent (curl would otherwise drop the header).
      {"", "X-API-KEY:"},
      {" \t", "X-API-KEY:"},
  };
  for (const auto& row : accepted) {
    TestServer server(answer(k_key_reply));
    const std::string input =
        "key " + hex({reinterpret_cast<const std::uint8_t*>(row.key.data()), row.key.size()});
    EXPECT_EQ(describe(fetch(settings_for(server.origin()), "app", row.key)), "key 00010203")
        << input;
    ASSERT_EQ(server.requests().size(), 1u) << input;
    EXPECT_NE(server.requests()[0].find("\r\n" + row.line + "\r\n"), std::string::npos)
        << input << "\n" << server.requests()[0];
  }
}

TEST_F(KeyClient, SendsTheNormalisedAddressAndShowsItInErrors) {
  const struct {
    std::string app_id;
    std::string target;  // as sent
    std::string shown;   // after the origin in the error text
  } rows[] = {
      {"a/b", "/cp/a/b/drm/ID", "/cp/a/b/drm/ID"},
      {"my app", "/cp/my%20app/drm/ID", "/cp/my%20app/drm/ID"},
      {"a/../b", "/cp/b/drm/ID", "/cp/b/drm/ID"},
      {"./a", "/cp/a/drm/ID", "/cp/a/drm/ID"},
      {"%2e%2E", "/drm/ID", "/drm/ID"},
      {"a\\b", "/cp/a/b/drm/ID", "/cp/a/b/drm/ID"},
      {"a\tb\n", "/cp/ab/drm/ID", "/cp/ab/drm/ID"},
      {"caf\xc3\xa9", "/cp/caf%C3%A9/drm/ID", "/cp/caf%C3%A9/drm/ID"},
      {"{q}", "/cp/%7Bq%7D/drm/ID", "/cp/%7Bq%7D/drm/ID"},
      {"a^b", "/cp/a%5Eb/drm/ID", "/cp/a%5Eb/drm/ID"},
      {"100%", "/cp/100%/drm/ID", "/cp/100%/drm/ID"},
      {"x?y z", "/cp/x?y%20z/drm/ID", "/cp/x?y%20z/drm/ID"},
      {"x#y", "/cp/x", "/cp/x#y/drm/ID"},
  };
  for (const auto& row : rows) {
    // Reads the request and hangs up without a reply.
    TestServer server([](Connection& connection) { connection.read_head(); });
    EXPECT_EQ(describe(fetch(settings_for(server.origin()), row.app_id)),
              "Http | error sending request for url (" + server.origin() + row.shown + ")")
        << "app id " << row.app_id;
    ASSERT_EQ(server.requests().size(), 1u) << "app id " << row.app_id;
    EXPECT_EQ(status_line(server.requests()[0]), "GET " + row.target + " HTTP/1.1")
        << "app id " << row.app_id;
  }

  EXPECT_EQ(describe(fetch(settings_for("http://exa mple.com"))), "Http | builder error");
}

TEST_F(KeyClient, FailureBeforeOrAfterTheReplyHeaders) {
  const std::string sending = "Http | error sending request for url (";
  const std::string body = "Http | request or response body error";
  const struct {
    const char* name;
    test::Handler handler;
    std::string path;  // of the failing request
    std::string expected;
  } rows[] = {
      {"never answers", [](Connection& c) { c.read_head(); c.stall(); }, "/cp/app/drm/ID", sending},
      {"hangs up", [](Connection& c) { c.read_head(); c.close(); }, "/cp/app/drm/ID", sending},
      {"stalls inside the headers",
       [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
         c.stall();
       },
       "/cp/app/drm/ID", sending},
      {"stalls after 100 Continue",
       [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 100 Continue\r\n\r\n");
         c.stall();
       },
       "/cp/app/drm/ID", sending},
      {"redirects, then never answers",
       [](Connection& c) {
         if (target_of(c.read_head()) == "/next") {
           c.stall();
         } else {
           c.send(reply("302 Found", "", "Location: /next\r\n"));
         }
       },
       "/next", sending},
      {"stalls in the body",
       [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"");
         c.stall();
       },
       "", body},
      {"hangs up in the body",
       [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"");
         c.close();
       },
       "", body},
  };
  for (const auto& row : rows) {
    TestServer server(row.handler);
    const std::string expected =
        row.expected == sending ? sending + server.origin() + row.path + ")" : row.expected;
    EXPECT_EQ(describe(fetch(settings_for(server.origin(), 500ms))), expected) << row.name;
  }
}

// A reply body is read up to 1 MiB; one byte more ends the request as a
// body error instead of growing memory (an endless body is in the
// end-to-end tests, with the tool's peak memory).
TEST_F(KeyClient, ReplyBodyIsCappedAtOneMebibyte) {
  const std::string record = R"({"data":{"key":"AAECAw=="}})";
  const std::string refusal = R"({"error":{"message":"no"}})";
  const std::size_t cap = std::size_t{1} << 20;
  const struct {
    const char* name;
    std::string reply;
    std::string expected;
  } rows[] = {
      {"exactly 1 MiB", reply("200 OK", record + std::string(cap - record.size(), ' ')),
       "key 00010203"},
      {"1 MiB and one byte", reply("200 OK", record + std::string(cap + 1 - record.size(), ' ')),
       "Http | request or response body error"},
      {"a refusal of 1 MiB and one byte",
       reply("401 Unauthorized",
             refusal + std::string(cap + 1 - refusal.size(), ' ')),
       "Http | request or response body error"},
  };
  for (const auto& row : rows) {
    TestServer server(answer(row.reply));
    EXPECT_EQ(describe(fetch(settings_for(server.origin()))), row.expected) << row.name;
  }
}

TEST_F(KeyClient, ConnectionRefused) {
  test::RefusingPort refusing;
  const std::string origin = "http://127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_EQ(describe(fetch(settings_for(origin))),
            "Http | error sending request for url (" + origin + "/cp/app/drm/ID)");
}

// A failure to get a reply carries why, in a few words, beside its text:
// the text stays exactly what it was (zorv-pkg shows it alone), and the
// companion tools show both.
TEST_F(KeyClient, FailuresSayWhyBesideTheirText) {
  test::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port());
  const std::string sending = "error sending request for url (<origin>/cp/app/drm/ID)";
  const std::string body = "request or response body error";
  const struct {
    const char* name;
    test::Handler handler;  // none: the refusing port
    std::string text;       // "<origin>" stands for the server's
    std::string reason;
  } rows[] = {
      {"connection refused", {}, sending, "connection refused"},
      {"never answers", [](Connection& c) { c.read_head(); c.stall(); }, sending,
       "timed out waiting for the reply"},
      {"hangs up", [](Connection& c) { c.read_head(); c.close(); }, sending,
       "the server closed the connection without replying"},
      {"hangs up in the body",
       [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"");
         c.close();
       },
       body, "the reply ended early"},
      {"a body over 1 MiB",
       answer(reply("200 OK", std::string((std::size_t{1} << 20) + 1, ' '))), body,
       "the reply is larger than 1 MiB"},
      {"ten redirects", redirect_chain(10), "error following redirect for url (<origin>/hop/9)",
       "more than 9 redirects in a row"},
      {"a redirect refused", answer(reply("302 Found", "", "Location: http://u@h.invalid/\r\n")),
       "error following redirect for url (http://u@h.invalid/)",
       "redirected to an address that is not followed"},
  };
  for (const auto& row : rows) {
    std::optional<TestServer> server;
    if (row.handler) server.emplace(row.handler);
    const std::string origin = server ? server->origin() : refused;
    std::string text = row.text;
    if (const auto at = text.find("<origin>"); at != std::string::npos) {
      text.replace(at, 8, origin);
    }
    const auto result = fetch(settings_for(origin, 500ms));
    ASSERT_FALSE(result) << row.name;
    const IoError wrapped = IoError::from(result.error());
    EXPECT_EQ(result.error().text(), text) << row.name;
    EXPECT_EQ(wrapped.text(), text) << row.name;
    EXPECT_EQ(wrapped.reason(), row.reason) << row.name;
    EXPECT_EQ(wrapped.text_with_reason(), text + ": " + row.reason) << row.name;
  }
}

// A build without a public host says so, and how to get one, when a
// profile's environment needs it.
TEST_F(KeyClient, ABuildWithoutAPublicHostSaysSo) {
  if (has_public_host()) GTEST_SKIP() << "this build names a public host";
  ClientSettings settings;
  settings.connect_timeout = 2s;
  settings.total_timeout = 2s;
  for (const char* env : {"prod", "dev", "staging"}) {
    const auto result = fetch(settings, "app", "secret", env);
    ASSERT_FALSE(result) << env;
    EXPECT_TRUE(result.error().text().starts_with("error sending request for url (https://" +
                                                  std::string(public_host())))
        << result.error().text();
    EXPECT_EQ(result.error().reason(),
              "this build has no key service host: build with -DZORV_PUBLIC_HOST=<host> for "
              "\"prod\" and \"dev\", or use env = local with zorv-keyd")
        << env;
  }
}

// What each variable makes a proxy see. Through a tunnel (https) only the
// CONNECT line; a plain-HTTP request is forwarded whole, "X-API-KEY"
// included, which is why the only plain-HTTP service ("local", on loopback)
// never goes through a proxy (next test).
TEST_F(KeyClient, ProxyFromEachVariable) {
  const std::string host(public_host());
  const std::string plain = "http://" + host + ":9000/local";
  const struct {
    const char* variable;
    const char* env;
    std::optional<std::string> base;  // instead of the environment's address
    std::string first_line;           // what the proxy is asked
  } rows[] = {
      {"http_proxy", "local", plain, "GET " + plain + "/cp/app/drm/ID HTTP/1.1"},
      {"HTTP_PROXY", "local", plain, "GET " + plain + "/cp/app/drm/ID HTTP/1.1"},
      {"https_proxy", "prod", std::nullopt, "CONNECT " + host + ":443 HTTP/1.1"},
      {"HTTPS_PROXY", "prod", std::nullopt, "CONNECT " + host + ":443 HTTP/1.1"},
      {"all_proxy", "dev", std::nullopt, "CONNECT " + host + ":443 HTTP/1.1"},
      {"ALL_PROXY", "local", plain, "GET " + plain + "/cp/app/drm/ID HTTP/1.1"},
  };
  for (const auto& row : rows) {
    // As a forwarding proxy it answers for the service; a tunnel it refuses.
    TestServer proxy([](Connection& connection) {
      const std::string head = connection.read_head();
      connection.send(head.starts_with("CONNECT ")
                          ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                          : k_key_reply);
    });
    ScopedEnv env;
    env.set(row.variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    ClientSettings settings = settings_for("");
    settings.base_url = row.base;
    const auto result = fetch(settings, "app", "secret", row.env);

    ASSERT_EQ(proxy.requests().size(), 1u) << row.variable;
    const std::string head = proxy.requests()[0];
    EXPECT_EQ(status_line(head), row.first_line) << row.variable;
    if (head.starts_with("CONNECT ")) {
      EXPECT_EQ(lower(head).find("x-api-key"), std::string::npos) << row.variable << "\n" << head;
      EXPECT_EQ(describe(result), "Http | error sending request for url (" +
                                      service_base_url(row.env) + "/cp/app/drm/ID)")
          << row.variable;
    } else {
      EXPECT_NE(head.find("\r\nX-API-KEY: secret\r\n"), std::string::npos) << head;
      EXPECT_EQ(describe(result), "key 00010203") << row.variable;
    }
  }
}

// A request to this machine is never sent through a proxy, whatever the
// variables say: the proxy would see the plain-HTTP request and its key.
TEST_F(KeyClient, NeverAProxyForLoopback) {
  TestServer server(answer(k_key_reply));
  const std::string port = std::to_string(server.port());
  const struct {
    const char* variable;
    std::string base;
    bool reaches_server;  // else nothing listens there: a sending error
  } rows[] = {
      {"http_proxy", "http://localhost:" + port, true},
      {"all_proxy", "http://keys.localhost:" + port, true},
      {"HTTP_PROXY", "http://127.0.0.1:" + port, true},
      {"http_proxy", "http://127.1:" + port, true},
      {"http_proxy", "http://127.9.8.7:" + port, false},
      {"https_proxy", "https://localhost:" + port, false},
  };
  for (const auto& row : rows) {
    // The proxy answers with a key of its own, so a request that went
    // through it shows in the result too.
    TestServer proxy(answer(reply("200 OK", R"({"data":{"key":"/w=="}})")));
    ScopedEnv env;
    env.set(row.variable, proxy.origin());
    const auto result = describe(fetch(settings_for(row.base)));
    EXPECT_EQ(proxy.connections(), 0u) << row.variable << " " << row.base;
    if (row.reaches_server) {
      EXPECT_EQ(result, "key 00010203") << row.base;
    } else {
      EXPECT_TRUE(result.starts_with("Http | error sending request for url (")) << result;
    }
  }
}

// no_proxy and CGI keep a request away from a proxy. The service is reached
// as 0.0.0.0, which Linux connects to the loopback server but which is not
// a loopback host by name, so only these settings bypass the proxy.
TEST_F(KeyClient, ProxyBypassed) {
  const std::vector<std::pair<std::string, std::string>> rows[] = {
      {{"http_proxy", "PROXY"}, {"no_proxy", "0.0.0.0"}},
      {{"ALL_PROXY", "PROXY"}, {"NO_PROXY", "*"}},
      {{"HTTP_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}},
  };
  for (const auto& row : rows) {
    TestServer proxy(answer(k_key_reply));
    TestServer server(answer(k_key_reply));
    ScopedEnv env;
    std::string input;
    for (const auto& [name, value] : row) {
      env.set(name, value == "PROXY" ? proxy.origin() : value);
      input += name + "=" + value + " ";
    }
    const std::string origin = "http://0.0.0.0:" + std::to_string(server.port());
    EXPECT_EQ(describe(fetch(settings_for(origin))), "key 00010203") << input;
    EXPECT_EQ(server.requests().size(), 1u) << input;
    EXPECT_EQ(proxy.connections(), 0u) << input;
  }
}

TEST_F(KeyClient, TrustsOnlyTheCompiledInRoots) {
  test::TlsTestServer server(answer(k_key_reply));
  test::TempDir dir;
  const auto pem_path = dir / "self-signed.pem";
  test::write_file(pem_path, server.certificate_pem());

  // The server itself is sound: a client that trusts its certificate gets
  // through.
  {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(probe);
    const std::string url = server.origin() + "/probe";
    curl_easy_setopt(probe.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(probe.get(), CURLOPT_CAINFO, pem_path.c_str());
    curl_easy_setopt(probe.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(probe.get(), CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(probe.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    ASSERT_EQ(curl_easy_perform(probe.get()), CURLE_OK);
    ASSERT_EQ(server.requests().size(), 1u);
  }

  ScopedEnv env;
  env.set("SSL_CERT_FILE", pem_path.string());
  env.set("CURL_CA_BUNDLE", pem_path.string());
  env.set("SSL_CERT_DIR", dir.path().string());
  EXPECT_EQ(describe(fetch(settings_for(server.origin()))),
            "Http | error sending request for url (" + server.origin() + "/cp/app/drm/ID)");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(KeyClient, KeptAliveClientRetriesARequestTheServiceDroppedWithItsConnection) {
  // The service ends a kept-alive connection just as the next request
  // arrives on it (as zorv-keyd does after 100 requests or 60 s): after
  // reading the request, with an orderly close or a reset, or with a reset
  // before reading it. The request goes again on a new connection.
  enum class End { CloseAfterRead, ResetAfterRead, ResetUnread };
  for (const End end : {End::CloseAfterRead, End::ResetAfterRead, End::ResetUnread}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::atomic<int> opened{0};
    TestServer server([&opened, end](Connection& connection) {
      const bool first = opened++ == 0;
      for (bool answered = false;; answered = true) {
        if (first && answered) {
          if (end != End::ResetUnread) connection.read_head();
          if (end == End::CloseAfterRead) {
            connection.close();
          } else {
            connection.reset_on_close();
          }
          return;
        }
        if (connection.read_head().empty()) return;
        connection.send(kept_reply("200 OK", R"({"data":{"key":"AAECAw=="}})"));
      }
    });
    KeepAliveClient client(settings_for(server.origin()));
    for (int i = 0; i < 3; ++i) {
      const std::string id = "ID" + std::to_string(i);
      EXPECT_EQ(describe(request_content_key(client, "app", "secret", "prod", id)), "key 00010203")
          << "request " << i;
    }
    EXPECT_EQ(server.connections(), 2u);
  }
}

}  // namespace
}  // namespace drm
