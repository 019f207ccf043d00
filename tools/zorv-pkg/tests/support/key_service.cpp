/*
 * Answers HTTP key requests from a background thread, with keys computed from the identifier text,
 * so a test can get the expected key from content_key() without a request. The constructor returns
 * once the server is running; the destructor ends the loop and then joins its thread. The mutex
 * guards the delay and the path list, which request handlers and the test share.
 */
#include "key_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace zorv::test {

KeyService::KeyService(std::string app_id, std::string api_key)
    : app_id_(std::move(app_id)), api_key_(std::move(api_key)), server_(new httplib::Server) {
  server_->Get(R"(/local/cp/([^/]+)/drm/([^/]+))", [this](const httplib::Request& request,
                                                          httplib::Response& response) {
    std::chrono::milliseconds delay;
    {
      // Released before the sleep, so a slow reply blocks neither set_delay() nor paths().
      std::lock_guard lock(mutex_);
      // Recorded ahead of the credential check, so refused requests are listed too.
      paths_.push_back(request.path);
      delay = delay_;
    }
    std::this_thread::sleep_for(delay);
    if (request.matches[1] != app_id_ || request.get_header_value("X-API-KEY") != api_key_) {
      response.status = 401;
      response.set_content(R"({"error":{"name":"Unauthorized","message":"invalid application key"}})",
                           "application/json");
      return;
    }
    const auto key = content_key(request.matches[2].str());
    // A 16-byte key takes 4 * (18 / 3) = 24 characters; the extra one holds the NUL that
    // EVP_EncodeBlock writes but does not count.
    std::string base64(4 * ((key.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), key.data(),
                                  static_cast<int>(key.size()));
    base64.resize(static_cast<std::size_t>(n));
    response.set_content(R"({"data":{"key":")" + base64 + R"("}})", "application/json");
  });

  // Another run may still hold the port for a moment; wait for it rather
  // than fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_->bind_to_port("127.0.0.1", kPort)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("cannot bind 127.0.0.1:9000 for the test key service");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The port is bound by now, so a bind failure throws before there is a thread to join.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that is running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

KeyService::~KeyService() {
  server_->stop();
  thread_.join();
}

void KeyService::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<std::string> KeyService::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

// Keeps the first 16 of the digest's 32 bytes; equal texts give equal keys.
std::vector<std::uint8_t> KeyService::content_key(std::string_view id_text) {
  const std::string seed = "content key of " + std::string(id_text);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return std::vector<std::uint8_t>(digest, digest + 16);
}

}  // namespace zorv::test
