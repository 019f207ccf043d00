// A key service of the test's own on 127.0.0.1:9000, the address of the
// "local" environment: GET /local/cp/<app id>/drm/<identifier text> with
// "X-API-KEY" answers {"data":{"key":"<base64>"}} for the one application it
// knows, and 401 with an error record for anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zorv::test {

class KeyService {
 public:
  static constexpr int kPort = 9000;

  KeyService(std::string app_id, std::string api_key);
  ~KeyService();
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

  // Every reply waits this long first.
  void set_delay(std::chrono::milliseconds delay);
  // The request paths so far, in order.
  std::vector<std::string> paths() const;

  // The content key the service issues for an identifier text.
  static std::vector<std::uint8_t> content_key(std::string_view id_text);

 private:
  std::string app_id_;
  std::string api_key_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace zorv::test
