#include "key_service.hpp"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "drm/base64.hpp"

namespace drm::test {

FakeKeyService::FakeKeyService(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/local/cp/([^/]+)/drm/([^/]+))", [this](const httplib::Request& request,
                                                          httplib::Response& response) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({request.path, request.matches[1], request.matches[2]});
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    const bool known_app = !options_.app_id || request.matches[1] == *options_.app_id;
    if (!known_app || request.get_header_value("X-API-KEY") != options_.api_key) {
      response.status = 401;
      response.set_content(options_.refusal, "application/json");
      return;
    }
    if (options_.flood_bytes != 0) {
      auto flood = [left = options_.flood_bytes](std::size_t, httplib::DataSink& sink) mutable {
        static const std::string kSpaces(65536, ' ');
        if (left == 0) {
          sink.done();
          return true;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSpaces.size()));
        left -= n;
        return sink.write(kSpaces.data(), n);
      };
      response.set_chunked_content_provider("application/json", std::move(flood));
      return;
    }
    const std::string key = encode_base64(content_key(request.matches[2].str()));
    response.set_content(R"({"data":{"key":")" + key + R"("}})", "application/json");
  });

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  } else {
    // An earlier test's service may still hold the port for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_->bind_to_port("127.0.0.1", options_.port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(options_.port) +
                                 " for the test key service");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends an accept loop that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeKeyService::~FakeKeyService() {
  server_->stop();
  thread_.join();
}

ClientSettings FakeKeyService::settings() const {
  ClientSettings settings;
  settings.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/local";
  settings.connect_timeout = std::chrono::milliseconds(2000);
  settings.total_timeout = std::chrono::milliseconds(5000);
  return settings;
}

void FakeKeyService::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<FakeKeyService::Request> FakeKeyService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint8_t> FakeKeyService::content_key(std::string_view id_text) const {
  if (options_.content_key) return *options_.content_key;
  const std::string seed = "content key of " + std::string(id_text);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return std::vector<std::uint8_t>(digest, digest + 16);
}

}  // namespace drm::test
