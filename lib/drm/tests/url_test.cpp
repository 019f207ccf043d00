// Address normalisation: checked against cases from the WHATWG URL test data
// and against addresses of the shape our key request composes.

#include "url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace drm::detail {
namespace {

// A browser shows an empty query or fragment ("?" or "#" alone) as "" in its
// search and hash properties, while the serialisation keeps the sign.
std::string as_search(const std::string& part) { return part.size() == 1 ? "" : part; }

// Cases of the WHATWG data that a newer edition of the standard decides
// differently from the edition we follow. Each entry names its reason.
const std::set<std::string>& skipped_vectors() {
  static const std::set<std::string> skipped = {};
  return skipped;
}

TEST(UrlTest, MatchesWhatwgHttpPathVectors) {
  std::ifstream in(std::string(ZORV_VECTORS_DIR) + "/url/http_paths.json", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open url/http_paths.json";
  const auto cases = nlohmann::json::parse(std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>());
  ASSERT_GT(cases.size(), 50u);
  std::size_t checked = 0;
  for (const auto& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    if (skipped_vectors().contains(input)) continue;
    SCOPED_TRACE("input: " + c.at("input").dump());
    const auto url = parse_http_url(input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href, c.at("href").get<std::string>());
    EXPECT_EQ(url->path, c.at("pathname").get<std::string>());
    EXPECT_EQ(as_search(url->query), c.at("search").get<std::string>());
    EXPECT_EQ(as_search(url->fragment), c.at("hash").get<std::string>());
    ++checked;
  }
  EXPECT_EQ(checked + skipped_vectors().size(), cases.size());
}

// The whole WHATWG data set, relative inputs included: whatever we accept is
// what the standard makes of it, whatever the standard refuses we refuse,
// and what we refuse beyond it is out of our scope (another scheme, user
// names and passwords, hosts that need IDNA). A valid address of http or
// https that we refuse is known to be valid, so that a redirect to it fails
// as a redirect.
TEST(UrlTest, AgreesWithEveryWhatwgCaseInScope) {
  std::ifstream in(std::string(ZORV_VECTORS_DIR) + "/url/urltestdata.json", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open url/urltestdata.json";
  const auto cases = nlohmann::json::parse(std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>());
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::size_t accepted_ipv6 = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // a comment
    const std::string input = c.at("input").get<std::string>();
    std::optional<HttpUrl> base;
    if (!c.at("base").is_null()) {
      base = parse_http_url(c.at("base").get<std::string>());
      if (!base) continue;  // a base of another scheme
    }
    SCOPED_TRACE("input: " + c.at("input").dump() + " base: " + c.at("base").dump());
    const auto url = read_http_url(input, base ? &*base : nullptr);
    const bool non_ascii = std::any_of(input.begin(), input.end(), [](char ch) { return (ch & 0x80) != 0; });
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << url->href;
      // Only a host that would need IDNA can be taken for valid here. A
      // build without an IDNA library cannot check "xn--" labels either and
      // takes them for valid addresses it will not go to.
      if (!url) {
        bool unchecked_label = false;
#ifdef _WIN32
        std::string lower = input;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        unchecked_label = lower.find("xn--") != std::string::npos;
#endif
        EXPECT_TRUE(!url.error().valid || non_ascii || unchecked_label ||
                    input.find('%') != std::string::npos);
      }
      ++refused;
      continue;
    }
    if (url) {
      EXPECT_EQ(url->href, c.at("href").get<std::string>());
      EXPECT_EQ(url->scheme + ":", c.at("protocol").get<std::string>());
      EXPECT_EQ(url->host, c.at("hostname").get<std::string>());
      ++accepted;
      if (url->host.starts_with("[")) ++accepted_ipv6;
      continue;
    }
    const std::string protocol = c.at("protocol").get<std::string>();
    const std::string host = c.at("hostname").get<std::string>();
    const bool special = protocol == "http:" || protocol == "https:";
    const bool out_of_scope =
        !special || !c.at("username").get<std::string>().empty() ||
        !c.at("password").get<std::string>().empty() || input.find('@') != std::string::npos ||
        non_ascii || input.find('%') != std::string::npos;
    EXPECT_TRUE(out_of_scope) << "refused, but the standard gives " << c.at("href");
    if (special) {
      EXPECT_TRUE(url.error().valid) << "refused as invalid: " << c.at("href");
    }
  }
  EXPECT_GT(accepted, 180u);
  EXPECT_GE(accepted_ipv6, 7u);
  EXPECT_GT(refused, 100u);
}

struct Normalised {
  std::string input;
  std::string href;
};

// Addresses as the key request composes them: base + "/cp/" + application
// identifier (any user text) + "/drm/" + identifier text.
TEST(UrlTest, NormalisesComposedAddresses) {
  const Normalised cases[] = {
      {"http://localhost:9000/local/cp/my app/drm/ID", "http://localhost:9000/local/cp/my%20app/drm/ID"},
      {"http://localhost:9000/local/cp/%2e%2e/drm/ID", "http://localhost:9000/local/drm/ID"},
      {"http://localhost:9000/local/cp/.%2E/x/%2E./drm/ID", "http://localhost:9000/local/drm/ID"},
      {"http://localhost:9000/local/cp/a/../../drm/ID", "http://localhost:9000/local/drm/ID"},
      {"http://localhost:9000/local/../../../drm/ID", "http://localhost:9000/drm/ID"},
      {"http://localhost:9000/local/cp/a\\b/drm/ID", "http://localhost:9000/local/cp/a/b/drm/ID"},
      {"https://h.invalid/prod/cp/caf\xC3\xA9/drm/ID", "https://h.invalid/prod/cp/caf%C3%A9/drm/ID"},
      {"https://h.invalid/prod/cp/\xF0\x9F\x98\x80/drm/ID", "https://h.invalid/prod/cp/%F0%9F%98%80/drm/ID"},
      {"https://h.invalid/cp/{\"a'`}/drm/ID", "https://h.invalid/cp/%7B%22a'%60%7D/drm/ID"},
      // "^" is encoded in the path only.
      {"https://h.invalid/cp/a^b/drm/ID?c^d#e^f", "https://h.invalid/cp/a%5Eb/drm/ID?c^d#e^f"},
      {"https://h.invalid/cp/100%/%41/drm/ID", "https://h.invalid/cp/100%/%41/drm/ID"},
      {"https://h.invalid/cp/a\tb\nc\rd/drm/ID", "https://h.invalid/cp/abcd/drm/ID"},
      {" \x01https://h.invalid/cp/a/drm/ID \n", "https://h.invalid/cp/a/drm/ID"},
      {"HTTP://LocalHost:9000/Local/cp/A/drm/ID", "http://localhost:9000/Local/cp/A/drm/ID"},
      {"http://localhost:80/local/cp/a/drm/ID", "http://localhost/local/cp/a/drm/ID"},
      {"http://localhost:0080/x", "http://localhost/x"},
      {"https://h.invalid:443/x", "https://h.invalid/x"},
      {"https://h.invalid:80/x", "https://h.invalid:80/x"},
      {"http://localhost:/x", "http://localhost/x"},
      {"http:\\\\h.invalid\\x", "http://h.invalid/x"},
      {"http:h.invalid/x", "http://h.invalid/x"},
      {"http://h.invalid", "http://h.invalid/"},
      {"http://h.invalid?q", "http://h.invalid/?q"},
      {"http://127.1:9000/x", "http://127.0.0.1:9000/x"},
      {"http://0x7f.0.0.01/x", "http://127.0.0.1/x"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://h%2Einvalid/x", "http://h.invalid/x"},
#ifndef _WIN32
      // Valid Punycode labels stay as they are, lower-cased. (The Windows
      // build has no IDNA library and refuses every such label.)
      {"http://XN--6qqa088eba.Xn--fa-hia.invalid/x", "http://xn--6qqa088eba.xn--fa-hia.invalid/x"},
#endif
      // "@" after the authority is only path text.
      {"http://h.invalid\\@x/@y", "http://h.invalid/@x/@y"},
      // Invalid UTF-8: each maximal bad sequence becomes one U+FFFD.
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/a\xE2\x82/b", "http://h/a%EF%BF%BD/b"},
      {"http://h/\xF0\x80", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/q?\xC3", "http://h/q?%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    const auto url = parse_http_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href, c.href);
  }
}

TEST(UrlTest, SplitsQueryAndFragmentOutOfTheApplicationIdentifier) {
  const auto a = parse_http_url("https://h.invalid/prod/cp/a b?c'd e#f`g/drm/ID");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->path, "/prod/cp/a%20b");
  EXPECT_EQ(a->query, "?c%27d%20e");
  EXPECT_EQ(a->fragment, "#f%60g/drm/ID");
  EXPECT_EQ(a->href, "https://h.invalid/prod/cp/a%20b?c%27d%20e#f%60g/drm/ID");

  const auto b = parse_http_url("https://h.invalid/cp/x#y?z/drm/ID");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->path, "/cp/x");
  EXPECT_EQ(b->query, "");
  EXPECT_EQ(b->fragment, "#y?z/drm/ID");
}

TEST(UrlTest, FillsSchemeHostAndPort) {
  const auto local = parse_http_url("http://LOCALHOST:9000/local");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->scheme, "http");
  EXPECT_EQ(local->host, "localhost");
  EXPECT_EQ(local->port, 9000);

  const auto https = parse_http_url("HTTPS://h.invalid/prod");
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->scheme, "https");
  EXPECT_EQ(https->port, 443);

  const auto http = parse_http_url("http://h.invalid:80/");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->port, 80);
}

TEST(UrlTest, RejectsWhatItCannotParse) {
  const std::string cases[] = {
      "ftp://h.invalid/x",
      "file:///x",
      "javascript:alert(1)",
      "h.invalid/x",           // no scheme
      "1http://h.invalid/",    // scheme must start with a letter
      "ht tp://h.invalid/",
      "",
      "http://",
      "http:///",              // empty host
      "http://:9000/x",
      "http://u:p@h.invalid/",  // user names and passwords are refused
      "http://@h.invalid/",
      "http://h.invalid:65536/",
      "http://h.invalid:8a/",
      "http://h.invalid:80:81/",
      "http://h h/",
      "http://h<h/",
      "http://a%2Fb/",
      "http://caf\xC3\xA9.invalid/",  // non-ASCII hosts would need IDNA
      "http://caf%C3%A9.invalid/",
      // "xn--" labels that are not valid Punycode of a valid label.
      "http://a.b.c.xn--pokxncvks",
      "http://10.0.0.XN--pokxncvks",
      "https://xn--/",
      "https://xn--a.invalid/",
      "https://xn--abc-.invalid/",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "http://1..2/",
      "http://h.0x/",
      "http://4294967296/",
      "http://09/",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c);
    EXPECT_FALSE(parse_http_url(c).has_value());
  }
}

// IPv6 literals, in the standard's form: lower-case hexadecimal, the first
// longest run of zero pieces as "::", an embedded IPv4 address in hex.
TEST(UrlTest, Ipv6Literals) {
  const Normalised accepted[] = {
      {"http://[::1]:9000/local/cp/a/drm/ID", "http://[::1]:9000/local/cp/a/drm/ID"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"https://[::]:443/", "https://[::]/"},
      {"http://[1:0::]/x", "http://[1::]/x"},
      {"http://[A:B:C:D:E:F:0:1]/", "http://[a:b:c:d:e:f:0:1]/"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[0001:00:0:0::fFfF]/", "http://[1::ffff]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[::ffff:1.2.3.4]:80/", "http://[::ffff:102:304]/"},
      {"http://[1:2:3:4:5:6:0.0.0.9]/", "http://[1:2:3:4:5:6:0:9]/"},
      {"http://[::1]:/x?y#z", "http://[::1]/x?y#z"},
      {"http://[::1]\\x", "http://[::1]/x"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE("input: " + c.input);
    const auto url = parse_http_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href, c.href);
  }
  const auto url = parse_http_url("HTTP://[0::1]:9000/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 9000);

  const std::string refused[] = {
      "http://[::1/",          "http://[::1]x/",           "http://[:1]/",
      "http://[1:]/",          "http://[::1::]/",          "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1:2:3:4:5:6:7]/", "http://[12345::]/",      "http://[::g]/",
      "http://[::1.2.3]/",     "http://[::1.2.3.4.5]/",    "http://[::01.2.3.4]/",
      "http://[::1.2.3.256]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2.3.]/",
      "http://[::1%25lo]/",    "http://[::1]:65536/",      "http://u@[::1/",
  };
  for (const auto& c : refused) {
    SCOPED_TRACE("input: " + c);
    const auto result = read_http_url(c);
    ASSERT_FALSE(result.has_value()) << result->href;
    EXPECT_FALSE(result.error().valid);
  }
}

// Valid addresses we refuse are told apart from invalid ones, and shown as
// far as they were read, never with their password.
TEST(UrlTest, RefusedValidAddressesAreShown) {
  const auto base = parse_http_url("http://127.0.0.1:9000/cp/app/drm/ID");
  ASSERT_TRUE(base.has_value());
  const struct {
    std::string input;
    bool relative;
    std::string shown;  // "" for an invalid address
  } rows[] = {
      {"http://u:p@H.invalid/a b?c d#e", false, "http://u:***@h.invalid/a%20b?c%20d#e"},
      {"http://u@h.invalid:80/", false, "http://u@h.invalid/"},
      {"http://a b:c@h.invalid/", false, "http://a%20b:***@h.invalid/"},
      {"http://u:p@@h.invalid/", false, "http://u:***@h.invalid/"},
      {"http://u%40v:@h.invalid/", false, "http://u%40v:***@h.invalid/"},
      {"http://@h.invalid/", false, "http://@h.invalid/"},
      {"http://u@[::1]:8080/", false, "http://u@[::1]:8080/"},
      {"https://caf\xC3\xA9.invalid:443/x", false, "https://caf\xC3\xA9.invalid/x"},
      {"http://caf%C3%A9.invalid:81/", false, "http://caf%C3%A9.invalid:81/"},
      {"http://u:p@caf\xC3\xA9.invalid/", false, "http://u:***@caf\xC3\xA9.invalid/"},
      {"//u:p@h.invalid/x", true, "http://u:***@h.invalid/x"},
      {"\\\\caf\xC3\xA9.invalid", true, "http://caf\xC3\xA9.invalid/"},
      // Invalid whatever we support.
      {"http://u:p@/", false, ""},
      {"http://u@h.invalid:99999/", false, ""},
      {"http://u@h h/", false, ""},
      {"http://caf\xC3\xA9 x.invalid/", false, ""},
      {"http://%FF.invalid/", false, ""},
      {"http://\xEF\xBF\xBD.invalid/", false, ""},
      {"ftp://u@h.invalid/", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("input: " + row.input);
    const auto url = read_http_url(row.input, row.relative ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << url->href;
    EXPECT_EQ(url.error().valid, !row.shown.empty());
    EXPECT_EQ(url.error().shown, row.shown);
  }
}

// A Location is bytes: what is not UTF-8 goes on byte for byte,
// percent-encoded, where text would carry U+FFFD.
TEST(UrlTest, LocationKeepsBytesThatAreNotUtf8) {
  const auto base = parse_http_url("http://h.invalid/cp/app/drm/ID");
  ASSERT_TRUE(base.has_value());
  const Normalised rows[] = {
      {"/hop/\xE9", "http://h.invalid/hop/%E9"},
      {"x\xC3\xA9\xC3", "http://h.invalid/cp/app/drm/x%C3%A9%C3"},
      {"/\xF0\x9F\x98?\xFF\xFE#\x80", "http://h.invalid/%F0%9F%98?%FF%FE#%80"},
      {"/\xED\xA0\x80\xC0\xAF", "http://h.invalid/%ED%A0%80%C0%AF"},
      {"http://g.invalid/\xE9 \xE9", "http://g.invalid/%E9%20%E9"},
      {"/%E9\xE9", "http://h.invalid/%E9%E9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("location: " + row.input);
    const auto url = read_location(row.input, *base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href, row.href);
  }
  // Not a host, as bytes or as text.
  for (const std::string host : {"http://\xE9.invalid/", "http://%E9.invalid/"}) {
    const auto url = read_location(host, *base);
    ASSERT_FALSE(url.has_value()) << host;
    EXPECT_FALSE(url.error().valid) << host;
  }
}

TEST(UrlTest, ComparesOrigins) {
  const auto origin = [](const char* text) {
    auto url = parse_http_url(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
  };
  EXPECT_TRUE(same_origin(origin("http://h.invalid/a"), origin("HTTP://H.invalid:80/b?c")));
  EXPECT_TRUE(same_origin(origin("https://h.invalid/a"), origin("https://h.invalid:443/")));
  EXPECT_FALSE(same_origin(origin("http://h.invalid/"), origin("https://h.invalid/")));
  EXPECT_FALSE(same_origin(origin("http://h.invalid/"), origin("http://h.invalid:8080/")));
  EXPECT_FALSE(same_origin(origin("http://h.invalid/"), origin("http://g.invalid/")));
  EXPECT_FALSE(same_origin(origin("https://h.invalid:80/"), origin("http://h.invalid/")));
}

}  // namespace
}  // namespace drm::detail
