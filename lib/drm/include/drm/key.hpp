// The key service client: where the service is, the HTTP client, and the
// one request that fetches a content key.
//
// One HttpClient per file and one request per client. A client is used by
// one thread at a time. No curl type appears here.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drm/crypto.hpp"
#include "drm/error.hpp"

namespace drm {

// Host of the "prod" and "dev" environments and of unknown environment names
// (fixed when the library is built).
std::string_view public_host();

// Base address of an environment ("local", "prod", "dev"; anything else and
// no name give the public host without a path). Never ends in "/".
std::string service_base_url(std::optional<std::string_view> env);

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // Whole request, every redirect hop and the body included.
  std::chrono::milliseconds total_timeout{30'000};
  // Replaces service_base_url(env) when set (tests, local services).
  std::optional<std::string> base_url;
};

class HttpClient {
 public:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A ready client. Throws InternalFault when the HTTP layer cannot be set up.
HttpClient build_http_client(const ClientSettings& settings = {});

// GET <base>/cp/<app_id>/drm/<id_text> with "X-API-KEY: <app_key>". Returns
// the decoded content key, or Unauthorized (401), Other (any other non-200
// status with an error record) or Http (everything else).
std::expected<SecretBytes, DrmError> request_content_key(HttpClient& client,
                                                         std::string_view app_id,
                                                         std::string_view app_key,
                                                         std::string_view env,
                                                         std::string_view id_text);

}  // namespace drm
