// The key service over real HTTP on a loopback port: the replies the
// packaging tool's own client reads, the error records, concurrency and the
// access log.
#include "zorv/keyd/server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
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
// Only the space is encoded. The slash is sent as it is and splits the id into two path segments,
// which the service has to join again.
constexpr std::string_view kAppInPath = "team%20a/app";
// A fixed, recognizable text given to add_app() directly, so a test can search the access log for
// it.
constexpr std::string_view kApiKey = "0f3e9a7c-api-key-for-team-a";

// The identifier text of 32 deterministic bytes.
std::string id_text(std::uint32_t seed) {
  return drm::encode_base62(drm::test::pattern_bytes(drm::kContentIdSize, seed));
}

// The application id must already be encoded, because raw_client() sends paths unchanged:
// "team%20a/app" and "X" give "/local/cp/team%20a/app/drm/X".
std::string key_path(std::string_view app_in_path, std::string_view id) {
  return "/local/cp/" + std::string(app_in_path) + "/drm/" + std::string(id);
}

// Copies the secret into a plain vector, which the test macros can compare and print.
std::vector<std::uint8_t> bytes_of(const drm::SecretBytes& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

class KeydHttp : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Call stop() before starting again: assigning to thread_ while it is still joinable would
  // terminate the program. The number of store connections is fixed by the first call, so a later
  // start with more threads does not add any.
  void start(ServerLimits limits, std::optional<TlsCredentials> tls = std::nullopt) {
    if (!service_) {
      auto store = KeyStore::open(dir_ / "keys.db", OpenMode::CreateIfMissing);
      ASSERT_TRUE(store) << store.error().message;
      ASSERT_TRUE(store->add_app(kApp, kApiKey));
      ASSERT_TRUE(store->add_app("other", "other-key"));
      // As zorv-keyd serve does: a connection per serving thread.
      std::vector<KeyStore> stores;
      stores.push_back(std::move(*store));
      // With a thread limit of 2 the loop adds one connection to the first. MustExist is right for
      // these because the first open has already created the file, so a missing file here is an
      // error.
      while (stores.size() < limits.threads) {
        auto more = KeyStore::open(dir_ / "keys.db", OpenMode::MustExist);
        ASSERT_TRUE(more) << more.error().message;
        stores.push_back(std::move(*more));
      }
      service_ = std::make_unique<KeyService>(std::move(stores));
    }
    server_ = std::make_unique<KeyServer>(
        *service_,
        [this](std::string_view line) {
          // The server calls this from its own threads while a test may be reading the log, so
          // both sides take the lock unless the server has been stopped.
          std::lock_guard lock(log_mutex_);
          log_.emplace_back(line);
        },
        limits, std::move(tls));
    // Port 0 lets the system choose, and bind() returns the number it got. Binding before the
    // thread starts means the port is known without waiting for run().
    auto port = server_->bind({"127.0.0.1", 0});
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override { stop(); }

  // Waits until the server has written `lines` access-log lines in all:
  // each request it answered is complete, as far as the server is
  // concerned, once its line is there.
  void wait_for_log_lines(std::size_t lines) {
    for (;;) {
      {
        std::lock_guard lock(log_mutex_);
        if (log_.size() >= lines) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::size_t log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_.size();
  }

  // Stops the server; every request it answered has been logged by then.
  // start() may serve the same store again.
  void stop() {
    // The pointer is null when start() failed before making a server. The joinable check lets a
    // test call stop() itself and TearDown() call it again.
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
    // With nullopt the header is left out entirely, while an empty view would send it with an
    // empty value; the service has to refuse both, but they are different requests.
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
  // Refers to the KeyService above and must not outlive it. Members are destroyed in reverse
  // order, so the server goes first, after TearDown() has joined the thread.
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
  // A repeated request returns the stored key, not a fresh one; otherwise content packaged with
  // the first reply could not be opened with a later one.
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
  // Exactly one member at each level, so an additional field in the reply would fail the test.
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
  // The reply must not reveal which part was wrong. An unknown application looks the same as a
  // wrong key, another application's valid key is refused, and a header given twice is refused
  // even though both values are right.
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
    // The first body is the reference and the others must equal it byte for byte, so a message
    // that differed for unknown applications would be caught.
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
  // Follows the message through the client's own error type, which shows that the client parsed
  // the record and did not fall back to a text of its own.
  EXPECT_EQ(unauthorized->message, doc.at("error").at("message").get<std::string>());

  // Nothing was issued for the refused requests.
  auto issued = tool_request(kApp, kApiKey, id);
  ASSERT_TRUE(issued);
}

TEST_F(KeydHttp, IdentifierThatIsNotTheTextOf32BytesIsABadRequest) {
  const std::string good = id_text(4);
  std::string wrong_char = good;
  // A hyphen is not among the base62 letters and digits, so this text cannot be decoded at all,
  // while its length stays right.
  wrong_char[10] = '-';
  // The last character is the most significant digit: raising it changes
  // the leading byte, so the text no longer stands for 0x01 and 32 bytes.
  std::string changed_top = good;
  changed_top.back() = 'z';
  // Checks the test's own premise. If decoding fails, value_or gives an empty vector of size 0,
  // which also differs from 32; were the size 32, the text would be a valid identifier and the
  // case below would be wrong.
  ASSERT_NE(drm::decode_base62(changed_top).value_or(std::vector<std::uint8_t>{}).size(),
            drm::kContentIdSize);
  // The list covers wrong letters, wrong lengths and spellings that decode but are not the
  // canonical text. Refusing those keeps one identifier from having two texts. The empty one makes
  // a path ending in "/drm/", which is a bad request, whereas a path ending in "/drm" is not
  // found.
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
    // Sent with the right key on purpose: authentication comes before the identifier check, so
    // with a wrong key the reply would be 401.
    auto res = get(key_path(kAppInPath, id), kApiKey);
    ASSERT_TRUE(res) << "'" << id << "'";
    EXPECT_EQ(res->status, 400) << "'" << id << "'";
    const auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc.at("error").at("name"), "BadRequest") << "'" << id << "'";
  }

  auto refused = tool_request(kApp, kApiKey, wrong_char);
  ASSERT_FALSE(refused);
  // The client has no special type for this status and reports it as Other, with the number and
  // name taken from the reply.
  const auto* other = std::get_if<drm::Other>(&refused.error().value);
  ASSERT_NE(other, nullptr) << refused.error().text();
  EXPECT_EQ(other->status, 400);
  EXPECT_EQ(other->name, "BadRequest");
}

TEST_F(KeydHttp, OtherPathsAreNotFound) {
  const std::string id = id_text(5);
  // A valid key is sent with all of these, so the 404 is due to the path alone. The variants
  // change one fixed part at a time, and "/LOCAL" shows that those parts are matched with regard
  // to case.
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
  // The requests are sent while the array below is being initialized, and a braced list is
  // evaluated from left to right. They therefore go out one after another in the order shown,
  // before the first check runs.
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
    // HTTP requires a 405 to name the methods that are allowed in the Allow header.
    EXPECT_EQ(c.result->get_header_value("Allow"), "GET") << c.method;
    // A reply to HEAD has headers but no body, so there is no record to parse.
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
    // Each round takes a new identifier, 100 to 102, because only the first request for an
    // identifier creates its key; a repeated one would merely read it.
    const std::string path = key_path(kAppInPath, id_text(100 + round));
    std::vector<std::string> bodies(kThreads);
    std::vector<int> statuses(kThreads, 0);
    // Holds the threads until all eight have built their clients, so the requests leave as close
    // together as possible.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto client = raw_client();
        start.arrive_and_wait();
        auto res = client->Get(path.c_str(), {{"X-API-KEY", std::string(kApiKey)}});
        if (res) {
          // Each thread writes only to its own index, so no lock is needed. A thread that gets no
          // reply leaves the status at 0, which fails the check after the join.
          statuses[t] = res->status;
          bodies[t] = res->body;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(statuses[t], 200) << "round " << round << ", thread " << t;
      // If two threads had each created a key and returned their own, one body would differ from
      // the first.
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
  // Joins the server thread first, so log_ is complete and can be read below without the lock.
  stop();

  // Lines are written once each answer is sent, so they need not come in
  // the order of the requests.
  ASSERT_EQ(log_.size(), 4u);
  struct Line {
    std::string method, path, status;
  };
  std::vector<Line> lines;
  for (const std::string& text : log_) {
    // "<UTC time> <method> <path> <status> <milliseconds> ms", nothing else.
    std::istringstream fields(text);
    Line line;
    std::string time, ms, unit, extra;
    fields >> time >> line.method >> line.path >> line.status >> ms >> unit;
    // After "ms" no further word may follow. A space copied into the line from a path would shift
    // the fields, so this also depends on the escaping of paths.
    EXPECT_FALSE(fields >> extra) << text;
    ASSERT_EQ(time.size(), 24u) << text;  // 2026-01-31T12:34:56.789Z
    // The text below is a pattern: where it has a 0 any digit is accepted, and the separators must
    // match exactly. It is 24 characters long, which is why the length is checked first.
    for (std::size_t i = 0; i < time.size(); ++i) {
      const char want = "0000-00-00T00:00:00.000Z"[i];
      if (want == '0') {
        EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << text;
      } else {
        EXPECT_EQ(time[i], want) << text;
      }
    }
    EXPECT_FALSE(ms.empty()) << text;
    EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << text;
    EXPECT_EQ(unit, "ms") << text;
    EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-key-in-log"), std::string::npos) << text;
    EXPECT_EQ(text.find(content_key), std::string::npos) << text;
    lines.push_back(line);
  }
  // Paths are logged decoded, with awkward characters escaped again: %20 becomes \x20 and %0A
  // becomes \x0a. A request can therefore neither split a log line nor add a field. The third
  // entry is 401 although "z" is no valid identifier, because the unknown application is refused
  // first.
  const Line expected[] = {
      {"GET", "/local/cp/team\\x20a/app/drm/" + id_text(7), "200"},
      {"GET", "/local/cp/team\\x20a/app/drm/" + id_text(7), "401"},
      {"GET", "/local/cp/x\\x0ay/drm/z", "401"},
      {"POST", "/nowhere", "404"},
  };
  for (const Line& want : expected) {
    // Searches the whole list instead of comparing by position, since the order is not fixed. A
    // count of 1 also catches a request that was logged twice.
    const auto count = std::count_if(lines.begin(), lines.end(), [&](const Line& got) {
      return got.method == want.method && got.path == want.path && got.status == want.status;
    });
    EXPECT_EQ(count, 1) << want.method << " " << want.path << " " << want.status;
  }
}

// A plain TCP connection to the server, for clients no HTTP library would
// be: trickling, flooding, or silent.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, so tests that need a list of connections
  // keep them through unique_ptr.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed its side (or reset the connection).
  bool send(std::string_view bytes) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole test program. The first write after a close can still succeed, because the
    // failure shows only once the peer's reset has arrived.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything the server sends until it closes the connection; `closed`
  // tells whether it did so within `limit`.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received receive_until_closed(std::chrono::milliseconds limit) {
    Received got;
    // The limit covers the whole call and not each read, so a server that keeps sending small
    // pieces cannot stretch it.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      // Running out of time returns the bytes received so far with closed still false. The
      // connection stays usable, and a caller may call again and append the next piece.
      if (left.count() <= 0) return got;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return got;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        got.closed = true;
        return got;
      }
      got.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Short limits, so the tests need not wait for the production ones.
ServerLimits short_limits() {
  ServerLimits limits;
  limits.request_deadline = std::chrono::milliseconds(1500);
  limits.shutdown_grace = std::chrono::milliseconds(1000);
  limits.threads = 2;
  return limits;
}

// The same fixture started with short_limits(). Tests that need still other values stop this
// server and start one with their own.
class KeydLimits : public KeydHttp {
 protected:
  void SetUp() override { start(short_limits()); }
};

// "HTTP/1.1 431 ..." -> 431; 0 when there is no status line.
int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.")) return 0;
  return std::atoi(reply.c_str() + 9);
}

TEST_F(KeydLimits, RequestLineAndHeadersOverTheCapAreRefusedAndTheConnectionClosed) {
  const std::string path = key_path(kAppInPath, id_text(20));
  // Header lines of `line` bytes each until the request holds `total`.
  auto request_of = [&](std::size_t total, std::size_t line) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
    request += "X-API-KEY: " + std::string(kApiKey) + "\r\n";
    // Leaves room for one more padding line and the final part. Each pass adds exactly `line`
    // bytes: 7 for "X-Pad: ", line - 9 letters and 2 for the line end. At least line + 2 bytes are
    // left after a pass, so the subtraction below does not wrap around.
    while (request.size() + 2 * line + 2 <= total) {
      request += "X-Pad: " + std::string(line - 9, 'p') + "\r\n";
    }
    // Brings the request to exactly `total`: the 12 bytes set aside are "X-Last: " with 8, its
    // line end with 2 and the empty line with 2.
    request += "X-Last: " + std::string(total - request.size() - 12, 'q') + "\r\n";
    return request + "\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;  // any of these
  };
  // The first two cases lie on either side of the cap, with the same line length, so the total
  // size decides. The third reaches the total with few long lines. For a single huge line several
  // refusals are accepted, as the test does not fix which check meets it first.
  const Case cases[] = {
      {"15 KiB of 100-byte lines", request_of(15 * 1024, 100), {200}},
      {"17 KiB of 100-byte lines", request_of(17 * 1024, 100), {431}},
      {"17 KiB of 4000-byte lines", request_of(17 * 1024, 4000), {431}},
      {"one 40 KiB line", "GET / HTTP/1.1\r\nX-Long: " + std::string(40 * 1024, 'l') + "\r\n\r\n",
       {400, 431}},
      {"a 40 KiB request line", "GET /" + std::string(40 * 1024, 'u') + " HTTP/1.1\r\n\r\n",
       {400, 414, 431}},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected()) << c.what;
    // The result is ignored because the server may refuse and close before it has taken the whole
    // request; the reply read next is what counts.
    conn.send(c.request);
    const auto got = conn.receive_until_closed(std::chrono::seconds(5));
    const int status = status_of(got.bytes);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.what << ": " << got.bytes.substr(0, 80);
    // A refused connection must close, since the unread rest of the request would otherwise be
    // taken for the next one. After a 200 it may stay open for another request.
    if (status != 200) {
      EXPECT_TRUE(got.closed) << c.what;
    }
  }

  // Header lines that never end: refused once over the cap, and closed,
  // however much more the client sends.
  RawConnection flood(port_);
  ASSERT_TRUE(flood.connected());
  flood.send("GET / HTTP/1.1\r\n");
  // Each line is 8001 bytes long, 9 for the name, 7990 of filler and 2 for the line end. The empty
  // line that would end the headers is never sent.
  const std::string line = "X-Flood: " + std::string(7990, 'f') + "\r\n";
  std::size_t sent = 0;
  while (sent < 64 * 1024 * 1024 && flood.send(line)) sent += line.size();
  // The loop ends either at the 64 MiB bound or at a failed send, and only the second means that
  // the server stopped reading.
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the server kept reading header lines";
  const auto got = flood.receive_until_closed(std::chrono::seconds(5));
  EXPECT_TRUE(got.closed);

  // And the service answers as before.
  auto after = get(path, kApiKey);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(KeydLimits, TrickledRequestIsCutAtTheDeadline) {
  stop();
  ServerLimits limits = short_limits();
  limits.head_grace = std::chrono::seconds(30);  // only the deadline cuts it
  start(limits);
  const std::string request = "GET " + key_path(kAppInPath, id_text(21)) +
                              " HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + std::string(kApiKey) +
                              "\r\n\r\n";
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  // One byte every 50 ms: never idle, and the whole request would take
  // several times the deadline. A server without the deadline reads it to
  // its end and answers it.
  bool cut = false;
  for (const char c : request) {
    if (!conn.send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto got = conn.receive_until_closed(std::chrono::seconds(10));
  EXPECT_TRUE(cut || got.closed) << "the trickling client was not disconnected";
  EXPECT_EQ(status_of(got.bytes), 0) << "the trickled request was answered: " << got.bytes;

  auto after = get(key_path(kAppInPath, id_text(21)), kApiKey);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(KeydHttp, NormalRequestIsAnsweredWhileSlowClientsOutnumberTheThreads) {
  stop();
  ServerLimits limits;  // the production deadline: the slow clients stay
  limits.head_grace = std::chrono::seconds(30);  // and no minimum head rate
  limits.threads = 2;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Forty unfinished requests against two threads. If a connection occupied a thread while its
  // request was still arriving, no thread would be left for the client below.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /local/cp/"));
  }
  // The packaging tool's client with a short limit: a server whose threads
  // the slow clients hold would not answer within it.
  drm::ClientSettings settings;
  settings.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/local";
  settings.connect_timeout = std::chrono::seconds(3);
  settings.total_timeout = std::chrono::seconds(3);
  drm::HttpClient client = drm::build_http_client(settings);
  // A new identifier each time, so the threads have to create and store keys and not just read
  // them.
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto key = drm::request_content_key(client, kApp, kApiKey, "local", id_text(30 + i));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->size(), 16u);
  }
  // The slow connections must still be open, since otherwise the requests above could have been
  // served simply because the slow clients had been dropped.
  for (auto& conn : slow) EXPECT_TRUE(conn->send("x")) << "a slow client was cut early";
}

TEST_F(KeydLimits, StopClosesIdleAndSlowConnectionsWithinTheGrace) {
  stop();
  ServerLimits limits = short_limits();
  limits.request_deadline = std::chrono::seconds(30);  // only the grace ends it
  start(limits);

  // A keep-alive connection, idle after one request.
  RawConnection idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply;
  while (reply.find("}") == std::string::npos) {
    auto got = idle.receive_until_closed(std::chrono::milliseconds(200));
    reply += got.bytes;
    ASSERT_FALSE(got.closed) << reply;
  }
  EXPECT_EQ(status_of(reply), 404);
  // A client in the middle of its request line, once the server holds it:
  // one still in the listen queue would be refused when the listening
  // socket goes, and the check below would pass without testing the grace.
  RawConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /local/cp/"));
  while (server_->open_connections() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Both close once the grace is over; the guards below stay well short of
  // the 30 s request deadline, which would close the slow one otherwise.
  server_->stop();
  EXPECT_TRUE(idle.receive_until_closed(std::chrono::seconds(10)).closed)
      << "an idle connection held up the shutdown";
  EXPECT_TRUE(slow.receive_until_closed(std::chrono::seconds(10)).closed)
      << "a slow request held up the shutdown until its deadline";
  thread_.join();

  RawConnection late(port_);
  EXPECT_FALSE(late.connected()) << "still accepting after stop()";
}

// One reply read from a keep-alive connection: its head and body (by its
// Content-Length), or whatever came before the connection closed.
struct Reply {
  int status = 0;
  std::string head;
  bool closed = false;  // the server closed the connection
};
// Finds the end of a reply by its length, because a keep-alive connection does not close after it.
// If the limit passes first, the status is 0 and closed is false. If the close arrives in the same
// slice as the reply, closed is true and the status is still filled in.
Reply read_reply(RawConnection& conn, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Reply reply;
  std::string bytes;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos) {
      // A missing header gives npos, which is not below `end`, so the length becomes 0. The same
      // comparison ignores a match inside the body. The 16 skipped characters are the header name,
      // the colon and the space.
      const std::size_t length_at = bytes.find("Content-Length: ");
      const std::size_t length =
          length_at < end ? std::strtoul(bytes.c_str() + length_at + 16, nullptr, 10) : 0;
      // The 4 is the blank line after the head. With the head ending at 100 and a length of 40,
      // the reply is complete at 144 bytes.
      if (bytes.size() >= end + 4 + length) {
        reply.head = bytes.substr(0, end);
        reply.status = status_of(bytes);
        return reply;
      }
    }
    auto got = conn.receive_until_closed(std::chrono::milliseconds(50));
    bytes += got.bytes;
    if (got.closed) {
      reply.closed = true;
      reply.head = bytes.substr(0, bytes.find("\r\n\r\n"));
      reply.status = status_of(bytes);
      return reply;
    }
  }
  return reply;
}

// Whether the server has closed the connection (it sends nothing unasked).
bool closed_by_server(RawConnection& conn, std::chrono::milliseconds wait) {
  // Bytes that arrive during the wait are thrown away, so use this only when no reply is
  // outstanding.
  return conn.receive_until_closed(wait).closed;
}

// A request for a path that does not exist: the 404 needs neither a key nor the store, and the
// connection stays open after it.
constexpr std::string_view kKeepAliveRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(KeydLimits, NewClientsTakeTheRoomOfTheOldestIdleKeepAliveConnections) {
  stop();
  ServerLimits limits = short_limits();
  limits.max_connections = 8;
  limits.connection_headroom = 4;
  limits.request_deadline = std::chrono::seconds(30);
  limits.idle_timeout = std::chrono::seconds(30);  // neither limit ends them
  start(limits);

  // One client holds the whole cap with keep-alive connections, each idle
  // after a request (as if asking again every few seconds). A connection's
  // idle time starts when the server completes its request, just before it
  // logs the request; each next request is sent only once the line of the
  // one before is there, so the connections are idle since strictly
  // ascending times (the steady clock moves on over a round trip; were two
  // equal, either could be closed and the checks below would fail, never
  // pass by chance).
  std::vector<std::unique_ptr<RawConnection>> held;
  std::size_t logged = log_lines();
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send(kKeepAliveRequest));
    const Reply reply = read_reply(*held.back());
    ASSERT_EQ(reply.status, 404) << i;
    ASSERT_FALSE(reply.closed) << i;
    wait_for_log_lines(++logged);
  }
  // Each newcomer is served, and the oldest idle connection makes room.
  for (std::size_t i = 0; i < 3; ++i) {
    auto newcomer = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(newcomer->connected());
    ASSERT_TRUE(newcomer->send(kKeepAliveRequest));
    const Reply reply = read_reply(*newcomer, std::chrono::seconds(3));
    EXPECT_EQ(reply.status, 404) << "newcomer " << i << " was not served";
    EXPECT_TRUE(closed_by_server(*held[i], std::chrono::seconds(2))) << i;
    EXPECT_FALSE(closed_by_server(*held[i + 1], std::chrono::milliseconds(50))) << i + 1;
    wait_for_log_lines(++logged);
    held.push_back(std::move(newcomer));
  }
  // The connections left are still served.
  for (std::size_t i = 3; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->send(kKeepAliveRequest)) << i;
    EXPECT_EQ(read_reply(*held[i]).status, 404) << i;
  }
}

TEST_F(KeydLimits, RequestLimitAndAgeEndAKeepAliveConnection) {
  stop();
  ServerLimits limits = short_limits();
  // The request limit is tried with quick requests on one connection and the age with an idle
  // second connection. The two long timeouts below are out of reach within the test, so they
  // cannot explain a close.
  limits.max_requests_per_connection = 3;
  limits.max_connection_age = std::chrono::seconds(1);
  limits.request_deadline = std::chrono::seconds(30);
  limits.idle_timeout = std::chrono::seconds(30);
  start(limits);

  // The reply to the third request says so, and the connection ends.
  RawConnection counted(port_);
  ASSERT_TRUE(counted.connected());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(counted.send(kKeepAliveRequest)) << i;
    const Reply reply = read_reply(counted);
    EXPECT_EQ(reply.status, 404) << i;
    const bool says_close = reply.head.find("Connection: close") != std::string::npos;
    // The reply to the last permitted request must carry the header and the earlier ones must not,
    // so a client knows beforehand not to send a fourth.
    EXPECT_EQ(says_close, i == 3) << i << ": " << reply.head;
  }
  EXPECT_TRUE(closed_by_server(counted, std::chrono::seconds(1)));

  // An idle connection past the age is closed without waiting for the
  // idle timeout.
  RawConnection aging(port_);
  ASSERT_TRUE(aging.connected());
  ASSERT_TRUE(aging.send(kKeepAliveRequest));
  const Reply first = read_reply(aging);
  EXPECT_EQ(first.status, 404);
  EXPECT_FALSE(first.closed);
  EXPECT_TRUE(closed_by_server(aging, std::chrono::seconds(3)));
}

// Clients sending their request headers a byte at a time (after a whole
// request line, so the access log has a line for each), reconnecting when
// cut, until destroyed.
class Tricklers {
 public:
  Tricklers(int port, int count, std::chrono::milliseconds pause) {
    thread_ = std::thread([this, port, count, pause] {
      const std::string line = "GET /slow HTTP/1.1\r\n";
      const std::string headers = "Host: x\r\nX-Pad: " + std::string(4096, 'p') + "\r\n\r\n";
      auto connect = [&] {
        auto conn = std::make_unique<RawConnection>(port);
        conn->send(line);
        return conn;
      };
      std::vector<std::pair<std::unique_ptr<RawConnection>, std::size_t>> conns;
      for (int i = 0; i < count; ++i) conns.emplace_back(connect(), 0);
      while (!done_) {
        for (auto& [conn, sent] : conns) {
          if (!conn->send(std::string_view(&headers[sent % headers.size()], 1))) {
            ++cut_;
            conn = connect();
            sent = 0;
          } else {
            ++sent;
          }
        }
        ++rounds_;
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    thread_.join();
  }
  int cut() const { return cut_; }
  // Rounds of one byte on every connection so far.
  int rounds() const { return rounds_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> cut_{0};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST_F(KeydLimits, TricklingHeadsAreCutAfterTheGraceWhileOthersAreServed) {
  stop();
  ServerLimits limits = short_limits();
  limits.max_connections = 8;
  limits.connection_headroom = 4;
  limits.request_deadline = std::chrono::seconds(30);  // not what cuts them
  start(limits);

  // One client at five bytes a second: cut soon after the grace, long
  // before the request deadline.
  {
    const auto started = std::chrono::steady_clock::now();
    Tricklers one(port_, 1, std::chrono::milliseconds(200));
    while (one.cut() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(one.cut(), 1);
  }
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
      return line.find("(closed: request head too slow") != std::string::npos;
    })) << "no access-log line tells why the trickler was cut";
  }

  // Twice as many tricklers as the cap and its headroom hold: the others
  // are still answered, promptly, before and after the server cuts some of
  // them. Requests go on (at least five) until it has.
  Tricklers many(port_, 24, std::chrono::milliseconds(200));
  while (many.rounds() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::uint32_t answered = 0;
  for (; answered < 5 || (many.cut() == 0 && answered < 500); ++answered) {
    auto client = raw_client();
    client->set_connection_timeout(3);
    client->set_read_timeout(3);
    auto res = client->Get(key_path(kAppInPath, id_text(50 + answered % 5)).c_str(),
                           {{"X-API-KEY", std::string(kApiKey)}});
    ASSERT_TRUE(res) << "request " << answered << " unanswered during the trickle";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_GT(many.cut(), 0) << "no trickler cut during " << answered << " requests";
}

// A self-signed certificate for 127.0.0.1, made by the openssl command.
std::optional<TlsCredentials> test_certificate(const drm::test::TempDir& dir) {
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  // The address is also given as a subject alternative name, which is where clients look for an IP
  // address. The file names are fixed, so two certificates need two directories.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key +
      "' -out '" + cert + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const auto cert_bytes = drm::test::read_file(cert);
  return TlsCredentials{std::string(cert_bytes.begin(), cert_bytes.end()),
                        drm::SecretBytes(drm::test::read_file(key))};
}

struct CurlReply {
  long status = 0;
  std::string body;
  std::string error;
};

// One HTTPS GET trusting only `ca_file`.
CurlReply curl_get(const std::string& url, const std::string& ca_file, std::string_view api_key) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  // curl keeps a pointer to this list and does not copy it, so it is freed only after the
  // transfer.
  curl_slist* headers = curl_slist_append(nullptr, ("X-API-KEY: " + std::string(api_key)).c_str());
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Turns off the system's certificate directory, so trust comes from ca_file alone.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // curl_easy_setopt is a variadic function, so the plus sign is needed to turn the lambda into a
  // plain function pointer. The callback must return the full byte count, as a smaller one makes
  // curl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t n, void* sink) {
                     static_cast<std::string*>(sink)->append(data, size * n);
                     return size * n;
                   });
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = error;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

TEST_F(KeydHttp, ServesHttpsWithATestCertificate) {
  stop();
  auto tls = test_certificate(dir_);
  ASSERT_TRUE(tls) << "openssl could not make a test certificate";
  // The service and its store are kept from SetUp(); only the transport changes.
  start({}, std::move(tls));
  const std::string ca = (dir_ / "cert.pem").string();
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port_) + key_path(kAppInPath, id_text(40));

  const CurlReply first = curl_get(url, ca, kApiKey);
  ASSERT_EQ(first.status, 200) << first.error << first.body;
  const auto doc = nlohmann::json::parse(first.body);
  auto key = drm::decode_base64(doc.at("data").at("key").get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  // An equal body on a second connection shows that the key was stored and comes back unchanged
  // over TLS too.
  EXPECT_EQ(curl_get(url, ca, kApiKey).body, first.body);
  EXPECT_EQ(curl_get(url, ca, "wrong").status, 401);

  // Plain HTTP on the TLS port gets no reply.
  auto plain = get(key_path(kAppInPath, id_text(40)), kApiKey);
  EXPECT_FALSE(plain && plain->status == 200);
}

TEST(KeydTls, KeyThatIsNotTheCertificatesIsRefusedAtBind) {
  drm::test::TempDir dir_a;
  drm::test::TempDir dir_b;
  auto a = test_certificate(dir_a);
  auto b = test_certificate(dir_b);
  ASSERT_TRUE(a && b);
  auto store = KeyStore::open(dir_a / "keys.db", OpenMode::CreateIfMissing);
  ASSERT_TRUE(store);
  KeyService service(std::move(*store));
  KeyServer server(service, nullptr, {},
                   TlsCredentials{a->certificate_pem, std::move(b->key_pem)});
  auto port = server.bind({"127.0.0.1", 0});
  ASSERT_FALSE(port);
  // One line saying what is wrong, without the library's notes about
  // itself.
  EXPECT_EQ(port.error(),
            "cannot serve on 127.0.0.1:0 with TLS: GnuTLS failed to setup x509 certificate/key: "
            "The certificate and the given key do not match");
}

TEST(KeydListen, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  // Ports 0 and 65535 are the accepted ends of the range and 65536 the first one refused. An IPv6
  // address needs brackets, because in "::1:9000" the last colon could belong to the address; the
  // brackets are not part of the parsed host.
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
  // A question mark or number sign would end the path, a percent sign would be taken as an
  // encoding, and dot segments may be resolved by clients before sending. The case with a NUL
  // gives its length explicitly, since a plain literal would stop there and become the valid id
  // "a". Non-ASCII text is accepted only as UTF-8.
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
