// The key service client: where the service is, the HTTP client, and the
// one request that fetches a content key.
//
// zorv-pkg builds one HttpClient per file and makes one request on it; a
// tool that packages many files on one thread may keep a KeepAliveClient
// for all of them. A client is used by one thread at a time. No curl type
// appears here.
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

// Whether the build named that host: one made without it keeps a
// placeholder under ".invalid", a name that never resolves.
bool has_public_host();

// Base address of an environment ("local", "prod", "dev"; anything else and
// no name give the public host without a path). Never ends in "/".
std::string service_base_url(std::optional<std::string_view> env);

// A key service's base address as a user gives it (an option, a setting):
// an http or https address with no user name or password, query or
// fragment, since "/cp/<app>/drm/<id>" is appended to it. Returns it
// normalised and without a trailing "/", or why it is refused.
std::expected<std::string, std::string> parse_service_url(std::string_view text);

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

// A ready client for one request. Throws InternalFault when the HTTP layer
// cannot be set up.
HttpClient build_http_client(const ClientSettings& settings = {});

// A client for many requests one after another: the connection to the
// service (and for HTTPS the TLS session) is kept from one request to the
// next, so that a file costs its request alone and no new handshake. A
// connection the service has closed is replaced by a new one without the
// request failing. Each request is made exactly as on a fresh client: its
// address, headers, proxy and time limit are set anew, the key goes only to
// the origin the request started at, and nothing of an earlier request
// (redirect target, header, error) carries over. Throws InternalFault when
// the HTTP layer cannot be set up.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const ClientSettings& settings = {});
  HttpClient& http() { return http_; }

 private:
  HttpClient http_;
};

// GET <base>/cp/<app_id>/drm/<id_text> with "X-API-KEY: <app_key>". Returns
// the decoded content key, or Unauthorized (401), Other (any other non-200
// status with an error record) or Http (everything else).
std::expected<SecretBytes, DrmError> request_content_key(HttpClient& client,
                                                         std::string_view app_id,
                                                         std::string_view app_key,
                                                         std::string_view env,
                                                         std::string_view id_text);
std::expected<SecretBytes, DrmError> request_content_key(KeepAliveClient& client,
                                                         std::string_view app_id,
                                                         std::string_view app_key,
                                                         std::string_view env,
                                                         std::string_view id_text);

}  // namespace drm
