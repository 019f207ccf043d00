// A key service of a test's own on 127.0.0.1, speaking the "local"
// environment's endpoint: GET /local/cp/<app id>/drm/<identifier text> with
// "X-API-KEY" answers {"data":{"key":"<base64>"}}, and 401 with the error
// record {"name":"Unauthorized","message":"bad key"} (or a body of the test's
// choice) for a wrong API key (or an application it does not serve). Records
// every request it sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drm/key.hpp"

namespace httplib {
class Server;
}

namespace drm::test {

class FakeKeyService {
 public:
  struct Options {
    std::string api_key{};
    // The one application served; any application when absent.
    std::optional<std::string> app_id{};
    // 0 for a free port; a fixed port (9000 for the "local" environment)
    // is waited for while an earlier test still holds it.
    int port = 0;
    // The same content key for every identifier; when absent each
    // identifier gets its own (see content_key()).
    std::optional<std::vector<std::uint8_t>> content_key{};
    // The body of the 401 reply to a wrong API key.
    std::string refusal = R"({"error":{"name":"Unauthorized","message":"bad key"}})";
    // When not 0, a key request with the right API key is answered 200 with
    // a chunked body of this many spaces, streamed as fast as the client
    // reads: never a record, and for any sensible client endless.
    std::uint64_t flood_bytes = 0;
  };

  struct Request {
    std::string path;
    std::string app_id;
    std::string id_text;
  };

  explicit FakeKeyService(Options options);
  ~FakeKeyService();
  FakeKeyService(const FakeKeyService&) = delete;
  FakeKeyService& operator=(const FakeKeyService&) = delete;

  int port() const { return port_; }
  // Client settings aimed at this service, with short time limits.
  ClientSettings settings() const;
  // Every reply waits this long first.
  void set_delay(std::chrono::milliseconds delay);
  // The requests so far, in order.
  std::vector<Request> requests() const;
  // The content key this service issues for an identifier text.
  std::vector<std::uint8_t> content_key(std::string_view id_text) const;

 private:
  Options options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace drm::test
