// The key service over real HTTP on a loopback port: the replies the
// packaging tool's own client reads, the error records, concurrency and the
// access log.
#include "server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <barrier>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "drm/base64.hpp"
#include "drm/header.hpp"
#include "drm/key.hpp"
#include "temp_dir.hpp"

namespace zorv::keyd {
namespace {

// An id with a space and a slash: it travels percent-encoded and as two
// path segments, and must still be matched.
constexpr std::string_view kApp = "team a/app";
constexpr std::string_view kAppInPath = "team%20a/app";
constexpr std::string_view kApiKey = "0f3e9a7c-api-key-for-team-a";

// The identifier text of 32 deterministic bytes.
std::string id_text(std::uint32_t seed) {
  return drm::encode_base62(drm::test::pattern_bytes(drm::kContentIdSize, seed));
}

std::string key_path(std::string_view app_in_path, std::string_view id) {
  return "/local/cp/" + std::string(app_in_path) + "/drm/" + std::string(id);
}

std::vector<std::uint8_t> bytes_of(const drm::SecretBytes& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

class KeydHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = KeyStore::open(dir_ / "keys.db", OpenMode::CreateIfMissing);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(store->add_app(kApp, kApiKey));
    ASSERT_TRUE(store->add_app("other", "other-key"));
    service_ = std::make_unique<KeyService>(std::move(*store));
    server_ = std::make_unique<KeyServer>(*service_, [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    auto port = server_->bind({"127.0.0.1", 0});
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override { stop(); }

  // Stops the server; every request it answered has been logged by then.
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<httplib::Client> raw_client() {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_url_encode(false);  // paths are sent exactly as written
    return client;
  }

  httplib::Result get(const std::string& path, std::optional<std::string_view> api_key) {
    httplib::Headers headers;
    if (api_key) headers.emplace("X-API-KEY", std::string(*api_key));
    return raw_client()->Get(path.c_str(), headers);
  }

  // The packaging tool's own request, pointed at this server.
  std::expected<drm::SecretBytes, drm::DrmError> tool_request(std::string_view app,
                                                              std::string_view key,
                                                              std::string_view id) {
    drm::ClientSettings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/local";
    drm::HttpClient client = drm::build_http_client(settings);
    return drm::request_content_key(client, app, key, "local", id);
  }

  drm::test::TempDir dir_;
  std::unique_ptr<KeyService> service_;
  std::unique_ptr<KeyServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(KeydHttp, ToolClientGetsOneSixteenByteKeyPerIdentifier) {
  const std::string id = id_text(1);
  auto first = tool_request(kApp, kApiKey, id);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 16u);

  auto second = tool_request(kApp, kApiKey, id);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(bytes_of(*second), bytes_of(*first));

  auto other = tool_request(kApp, kApiKey, id_text(2));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(bytes_of(*other), bytes_of(*first));

  // The raw reply is the success record with the same key in base64.
  auto res = get(key_path(kAppInPath, id), kApiKey);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const auto doc = nlohmann::json::parse(res->body);
  ASSERT_EQ(doc.size(), 1u) << res->body;
  ASSERT_EQ(doc.at("data").size(), 1u) << res->body;
  auto decoded = drm::decode_base64(doc.at("data").at("key").get<std::string>());
  ASSERT_TRUE(decoded) << res->body;
  EXPECT_EQ(bytes_of(*decoded), bytes_of(*first));
}

TEST_F(KeydHttp, MissingOrWrongKeyAndUnknownAppGetOneUnauthorizedReply) {
  const std::string id = id_text(3);
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"wrong key", key_path(kAppInPath, id), {{"X-API-KEY", "not-the-key"}}},
      {"another app's key", key_path(kAppInPath, id), {{"X-API-KEY", "other-key"}}},
      {"missing key", key_path(kAppInPath, id), {}},
      {"empty key", key_path(kAppInPath, id), {{"X-API-KEY", ""}}},
      {"unknown app", key_path("nobody", id), {{"X-API-KEY", std::string(kApiKey)}}},
      {"app id in other case", key_path("Team%20a/app", id), {{"X-API-KEY", std::string(kApiKey)}}},
      {"key given twice",
       key_path(kAppInPath, id),
       {{"X-API-KEY", std::string(kApiKey)}, {"X-API-KEY", std::string(kApiKey)}}},
      // Authentication comes first: a bad identifier is not revealed either.
      {"wrong key, bad identifier", key_path(kAppInPath, "!!"), {{"X-API-KEY", "nope"}}},
  };
  std::optional<std::string> first_body;
  for (const Case& c : cases) {
    auto res = raw_client()->Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 401) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
    if (!first_body) first_body = res->body;
    EXPECT_EQ(res->body, *first_body) << c.what;
  }
  const auto doc = nlohmann::json::parse(*first_body);
  EXPECT_EQ(doc.at("error").at("name"), "Unauthorized");

  // What the packaging tool makes of it.
  auto refused = tool_request(kApp, "not-the-key", id);
  ASSERT_FALSE(refused);
  const auto* unauthorized = std::get_if<drm::Unauthorized>(&refused.error().value);
  ASSERT_NE(unauthorized, nullptr) << refused.error().text();
  EXPECT_EQ(unauthorized->message, doc.at("error").at("message").get<std::string>());

  // Nothing was issued for the refused requests.
  auto issued = tool_request(kApp, kApiKey, id);
  ASSERT_TRUE(issued);
}

TEST_F(KeydHttp, IdentifierThatIsNotTheTextOf32BytesIsABadRequest) {
  const std::string good = id_text(4);
  std::string wrong_char = good;
  wrong_char[10] = '-';
  // The last character is the most significant digit: raising it changes
  // the leading byte, so the text no longer stands for 0x01 and 32 bytes.
  std::string changed_top = good;
  changed_top.back() = 'z';
  ASSERT_NE(drm::decode_base62(changed_top).value_or(std::vector<std::uint8_t>{}).size(),
            drm::kContentIdSize);
  const std::string cases[] = {
      wrong_char,
      good + "0",        // same value, not the canonical spelling
      good.substr(0, 43),  // 43 characters: a different, shorter value
      changed_top,
      drm::encode_base62(drm::test::pattern_bytes(31, 4)),  // valid text, 31 bytes
      drm::encode_base62(drm::test::pattern_bytes(33, 4)),  // valid text, 33 bytes
      "",
      std::string(2000, 'A'),
      good + "/x",
  };
  for (const std::string& id : cases) {
    auto res = get(key_path(kAppInPath, id), kApiKey);
    ASSERT_TRUE(res) << "'" << id << "'";
    EXPECT_EQ(res->status, 400) << "'" << id << "'";
    const auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc.at("error").at("name"), "BadRequest") << "'" << id << "'";
  }

  auto refused = tool_request(kApp, kApiKey, wrong_char);
  ASSERT_FALSE(refused);
  const auto* other = std::get_if<drm::Other>(&refused.error().value);
  ASSERT_NE(other, nullptr) << refused.error().text();
  EXPECT_EQ(other->status, 400);
  EXPECT_EQ(other->name, "BadRequest");
}

TEST_F(KeydHttp, OtherPathsAreNotFound) {
  const std::string id = id_text(5);
  const std::string cases[] = {
      "/",
      "/local",
      "/local/cp/" + std::string(kAppInPath),
      "/local/cp/" + std::string(kAppInPath) + "/drm",
      "/local/cp//drm/" + id,  // no application id
      "/prod/cp/" + std::string(kAppInPath) + "/drm/" + id,
      "/cp/" + std::string(kAppInPath) + "/drm/" + id,
      "/local/cp/" + std::string(kAppInPath) + "/keys/" + id,
      "/LOCAL/cp/" + std::string(kAppInPath) + "/drm/" + id,
  };
  for (const std::string& path : cases) {
    auto res = get(path, kApiKey);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    const auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc.at("error").at("name"), "NotFound") << path;
  }
}

TEST_F(KeydHttp, OtherMethodsOnTheKeyPathAreNotAllowed) {
  const std::string path = key_path(kAppInPath, id_text(6));
  const httplib::Headers headers = {{"X-API-KEY", std::string(kApiKey)}};
  auto client = raw_client();
  client->set_keep_alive(true);  // one connection for all of them
  struct Case {
    const char* method;
    httplib::Result result;
  };
  // A body that is not read would be taken for the next request on the
  // connection; the GET after these shows it was not.
  Case cases[] = {
      {"POST", client->Post(path.c_str(), headers, "a body", "text/plain")},
      {"PUT", client->Put(path.c_str(), headers, "", "text/plain")},
      {"PATCH", client->Patch(path.c_str(), headers, "{}", "application/json")},
      {"DELETE", client->Delete(path.c_str(), headers)},
      {"OPTIONS", client->Options(path.c_str(), headers)},
      {"HEAD", client->Head(path.c_str(), headers)},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.result) << c.method;
    EXPECT_EQ(c.result->status, 405) << c.method;
    EXPECT_EQ(c.result->get_header_value("Allow"), "GET") << c.method;
    if (std::string_view(c.method) != "HEAD") {
      const auto doc = nlohmann::json::parse(c.result->body);
      EXPECT_EQ(doc.at("error").at("name"), "MethodNotAllowed") << c.method;
    }
  }
  auto after = client->Get(path.c_str(), headers);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(KeydHttp, ConcurrentFirstRequestsAgree) {
  constexpr int kThreads = 8;
  for (std::uint32_t round = 0; round < 3; ++round) {
    const std::string path = key_path(kAppInPath, id_text(100 + round));
    std::vector<std::string> bodies(kThreads);
    std::vector<int> statuses(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto client = raw_client();
        start.arrive_and_wait();
        auto res = client->Get(path.c_str(), {{"X-API-KEY", std::string(kApiKey)}});
        if (res) {
          statuses[t] = res->status;
          bodies[t] = res->body;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(statuses[t], 200) << "round " << round << ", thread " << t;
      EXPECT_EQ(bodies[t], bodies[0]) << "round " << round << ", thread " << t;
    }
  }
}

TEST_F(KeydHttp, AccessLogHasOneLinePerRequestAndNoKey) {
  auto ok = get(key_path(kAppInPath, id_text(7)), kApiKey);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  const std::string content_key = nlohmann::json::parse(ok->body)["data"]["key"];
  ASSERT_TRUE(get(key_path(kAppInPath, id_text(7)), "wrong-key-in-log?"));
  ASSERT_TRUE(get("/local/cp/x%0Ay/drm/z", kApiKey));  // a line feed in the path
  ASSERT_TRUE(raw_client()->Post("/nowhere", "body", "text/plain"));
  stop();

  // Lines are written once each answer is sent, so they need not come in
  // the order of the requests.
  ASSERT_EQ(log_.size(), 4u);
  struct Line {
    std::string method, path, status;
  };
  std::vector<Line> lines;
  for (const std::string& text : log_) {
    // "<method> <path> <status> <milliseconds> ms", nothing else.
    std::istringstream fields(text);
    Line line;
    std::string ms, unit, extra;
    fields >> line.method >> line.path >> line.status >> ms >> unit;
    EXPECT_FALSE(fields >> extra) << text;
    EXPECT_FALSE(ms.empty()) << text;
    EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << text;
    EXPECT_EQ(unit, "ms") << text;
    EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-key-in-log"), std::string::npos) << text;
    EXPECT_EQ(text.find(content_key), std::string::npos) << text;
    lines.push_back(line);
  }
  const Line expected[] = {
      {"GET", "/local/cp/team\\x20a/app/drm/" + id_text(7), "200"},
      {"GET", "/local/cp/team\\x20a/app/drm/" + id_text(7), "401"},
      {"GET", "/local/cp/x\\x0ay/drm/z", "401"},
      {"POST", "/nowhere", "404"},
  };
  for (const Line& want : expected) {
    const auto count = std::count_if(lines.begin(), lines.end(), [&](const Line& got) {
      return got.method == want.method && got.path == want.path && got.status == want.status;
    });
    EXPECT_EQ(count, 1) << want.method << " " << want.path << " " << want.status;
  }
}

TEST(KeydListen, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"localhost:0", "localhost", 0},
      {"[::1]:65535", "::1", 65535},
      {"127.0.0.1", nullptr, 0},
      {":9000", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:9000x", nullptr, 0},
      {"::1:9000", nullptr, 0},
      {"[::1]9000", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listen(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(KeydAppId, RefusesIdsTheRequestAddressCannotCarry) {
  const std::pair<std::string, bool> cases[] = {
      {"app", true},
      {"team a/app", true},
      {"caf\xC3\xA9", true},
      {"a/drm/b", true},
      {"", false},
      {"a?b", false},
      {"a#b", false},
      {"a%20b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"a/../b", false},
      {".", false},
      {"a/.", false},
      {"caf\xE9", false},  // Latin-1, not UTF-8
  };
  for (const auto& [id, accepted] : cases) {
    EXPECT_EQ(!app_id_problem(id).has_value(), accepted) << "'" << id << "'";
  }
}

}  // namespace
}  // namespace zorv::keyd
