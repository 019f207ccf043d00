// The key service client on libcurl's easy interface.
//
// curl is used as a transport only. We decide ourselves what curl would
// otherwise decide for us, because its choices do not fit a request that
// carries a credential:
// - redirects are followed here (only 301, 302, 303, 307 and 308, at most 9
//   in a row, only to http and https), so that "X-API-KEY" goes only to the
//   origin the request started at; a redirect to a valid address we do not
//   go to (user information, a host that needs IDNA) fails as a redirect;
// - the address is normalised by parse_http_url and given to curl with
//   CURLOPT_PATH_AS_IS, so what is sent is what the error texts show;
// - the proxy comes from proxy_for and is set on every hop, and loopback
//   hosts are always reached directly;
// - a reply body larger than 1 MiB ends the request as a body error;
// - trust is the compiled-in bundle only, parsed once per process
//   (trust_store.hpp) and handed to each connection's TLS context.
#include "drm/key.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "drm/base64.hpp"
#include "drm/internal_fault.hpp"
#include "proxy.hpp"
#include "reply.hpp"
#include "trust_store.hpp"
#include "url.hpp"

#ifndef ZORV_PUBLIC_HOST
#define ZORV_PUBLIC_HOST "drm-service.invalid"
#endif

namespace drm {

std::string_view public_host() { return ZORV_PUBLIC_HOST; }

bool has_public_host() { return !public_host().ends_with(".invalid"); }

std::string service_base_url(std::optional<std::string_view> env) {
  const std::string host(public_host());
  if (env == "local") return "http://localhost:9000/local";
  if (env == "prod") return "https://" + host + "/prod";
  if (env == "dev") return "https://" + host + "/dev";
  return "https://" + host;
}

std::expected<std::string, std::string> parse_service_url(std::string_view text) {
  auto url = detail::read_http_url(text);
  if (!url) {
    return std::unexpected(url.error().valid ? "it holds a user name, password or non-ASCII host"
                                             : "it is not an http:// or https:// address");
  }
  if (!url->query.empty() || !url->fragment.empty()) {
    return std::unexpected("it has a query or fragment");
  }
  std::string base = std::move(url->href);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Header lists may hold the API key: wiped before they are freed.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) cleanse(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A growing byte buffer that wipes every allocation it gives up, for reply
// bodies that carry the content key.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(bytes_); }

  void append(const char* data, std::size_t size) {
    if (bytes_.size() + size > bytes_.capacity()) {
      std::vector<char> bigger;
      bigger.reserve(std::max({bytes_.capacity() * 2, bytes_.size() + size, std::size_t{1024}}));
      bigger.assign(bytes_.begin(), bytes_.end());
      wipe(bytes_);
      bytes_.swap(bigger);
    }
    bytes_.insert(bytes_.end(), data, data + size);
  }
  void clear() {
    wipe(bytes_);
    bytes_.clear();
  }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  static void wipe(std::vector<char>& bytes) {
    if (!bytes.empty()) cleanse(bytes.data(), bytes.size());
  }
  std::vector<char> bytes_;
};

// Wipes a text that held a secret when it goes out of scope.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() {
    if (!text.empty()) cleanse(text.data(), text.size());
  }
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value curl would send raw (HTTP/1.1) or split (HTTP/2): C0
// controls other than tab, and DEL.
bool allowed_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The most reply body we keep. A key reply is well under a kilobyte; the
// cap keeps a broken or hostile service from filling memory with an endless
// body in the 30 s the request may take.
constexpr std::size_t kMaxBodySize = std::size_t{1} << 20;

// What one exchange (one hop) observed.
struct Hop {
  WipedBuffer* body = nullptr;
  // The body went past kMaxBodySize and the transfer was stopped.
  bool body_too_large = false;
  // Status of the header block being read; 0 before its status line.
  long block_status = 0;
  // The final (non-1xx) header block has ended: a failure from here on is a
  // body failure, not a sending failure. curl's response code alone cannot
  // tell, since it is set as soon as the status line arrives.
  bool headers_done = false;
};

HttpError http_error(HttpErrorKind kind, std::optional<std::string> url, std::string cause,
                     std::string reason = {}) {
  HttpError error;
  error.kind = kind;
  error.url = std::move(url);
  error.cause = std::move(cause);
  error.reason = std::move(reason);
  return error;
}

// The socket error codes curl reports through CURLINFO_OS_ERRNO.
#ifdef _WIN32
constexpr long kRefused = WSAECONNREFUSED;
constexpr long kTimedOut = WSAETIMEDOUT;
constexpr long kNetworkUnreachable = WSAENETUNREACH;
constexpr long kHostUnreachable = WSAEHOSTUNREACH;
constexpr long kReset = WSAECONNRESET;
#else
constexpr long kRefused = ECONNREFUSED;
constexpr long kTimedOut = ETIMEDOUT;
constexpr long kNetworkUnreachable = ENETUNREACH;
constexpr long kHostUnreachable = EHOSTUNREACH;
constexpr long kReset = ECONNRESET;
#endif

// Why curl got no (whole) reply from `host`, in the words a user acts on:
// the first thing to check when the service is down, misnamed or slow. A
// build without a public host says so, and how to make one, rather than
// that its placeholder did not resolve.
std::string failure_reason(CURL* curl, CURLcode code, std::string_view host) {
  if (!has_public_host() && host == public_host()) {
    return "this build has no key service host: build with -DZORV_PUBLIC_HOST=<host> for "
           "\"prod\" and \"dev\", or use env = local with zorv-keyd";
  }
  long os_code = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "host name not resolved";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy name not resolved";
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? "timed out while connecting" : "timed out waiting for the reply";
    }
    case CURLE_COULDNT_CONNECT:
      if (os_code == kRefused) return "connection refused";
      if (os_code == kTimedOut) return "timed out while connecting";
      if (os_code == kNetworkUnreachable) return "network unreachable";
      if (os_code == kHostUnreachable) return "no route to host";
      if (os_code != 0) return "cannot connect: " + os_message(static_cast<int>(os_code));
      return "cannot connect";
    case CURLE_PEER_FAILED_VERIFICATION: return "the server's certificate is not trusted";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_GOT_NOTHING: return "the server closed the connection without replying";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return os_code == kReset ? "connection reset" : "connection lost";
    case CURLE_WEIRD_SERVER_REPLY: return "the reply is not HTTP";
    case CURLE_PARTIAL_FILE: return "the reply ended early";
    default: return curl_easy_strerror(code);
  }
}

// The target of a redirect we follow: a followed status with a Location
// that resolves, against the address that gave it, to an http or https
// address. The Location is resolved by our own parser rather than by curl,
// which differs from it (a space in the query becomes "+", non-ASCII is
// escaped in lower case, "\\host\path" stays on the same host), so that the
// next hop and the origin rule for the key see what a browser would. An
// empty Location resolves to the current address without its fragment.
//
// Nothing when the reply is not a redirect we follow, or its Location does
// not parse at all: the reply is then the answer. A valid address we do not
// go to (user information, a host that would need IDNA) is the redirect
// error with that address: the reply is a redirect, not an answer, and its
// body must not be read as one.
std::expected<std::optional<detail::HttpUrl>, HttpError> followed_target(
    CURL* curl, long status, const detail::HttpUrl& current) {
  if (!is_followed_redirect(status)) return std::nullopt;
  curl_header* location = nullptr;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
      location == nullptr || location->value == nullptr) {
    return std::nullopt;
  }
  auto target = detail::read_location(location->value, current);
  if (target) return *std::move(target);
  if (!target.error().valid) return std::nullopt;
  return std::unexpected(http_error(HttpErrorKind::Redirect, std::move(target.error().shown),
                                    "redirect to an address that is not followed",
                                    "redirected to an address that is not followed"));
}

// Status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), 0 when
// it does not read as one.
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    hop.block_status = status_of(line);
    hop.headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // 1xx blocks (100 Continue and the like) come before the real reply.
    if (hop.block_status < 100 || hop.block_status >= 200) hop.headers_done = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (size * count > kMaxBodySize - hop.body->view().size()) {
    // Taking less than offered makes curl end the transfer at once.
    hop.body_too_large = true;
    return 0;
  }
  try {
    hop.body->append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

// Called by curl for every TLS context it makes, before the handshake: the
// context verifies against the shared store of compiled-in roots (taking
// its own reference) in place of the empty store curl gave it. curl then
// only sets on it the two verification flags the store already has; with
// no bundle, file or folder configured it loads nothing into it.
CURLcode use_compiled_in_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = detail::compiled_in_roots();
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
    throw InternalFault("cannot set up the HTTP client (option " +
                        std::to_string(static_cast<int>(option)) + ")");
  }
}

}  // namespace

struct HttpClient::Impl {
  ClientSettings settings;
  CurlHandle curl;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

HttpClient make_client(const ClientSettings& settings, bool keep_alive) {
  // The tools initialise curl at start-up; this covers library users that
  // did not. Once per process.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    throw InternalFault(std::string("cannot initialise the HTTP layer: ") +
                        curl_easy_strerror(global));
  }

  CurlHandle curl(curl_easy_init());
  if (!curl) throw InternalFault("cannot create the HTTP client");
  CURL* c = curl.get();

  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_FOLLOWLOCATION, 0L);
  set(c, CURLOPT_PATH_AS_IS, 1L);
  set(c, CURLOPT_HTTPGET, 1L);
  // HTTP/1.1 in clear text; on TLS, ALPN offers "h2" and "http/1.1".
  set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Custom headers ("X-API-KEY") go to the server only, never to a proxy in
  // its CONNECT request.
  set(c, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  // The proxy's answer to CONNECT must not pass for the server's headers in
  // on_header.
  set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Trust exactly the compiled-in roots, whatever the machine has set up.
  // curl is given no bundle, file or folder of its own (its built-in
  // defaults are cleared), so it loads nothing; each TLS context then gets
  // the one parsed store of compiled-in roots.
  // Handing curl the bundle itself would have it parse the whole bundle
  // again for every connection.
  set(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(c, CURLOPT_SSL_CTX_FUNCTION, &use_compiled_in_roots);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A client for one file gets a full handshake: no TLS session is kept
  // for reuse. A kept-alive client resumes its session when it has to
  // reconnect; the server's certificate was verified when it was made.
  set(c, CURLOPT_SSL_SESSIONID_CACHE, keep_alive ? 1L : 0L);

  set(c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(settings.connect_timeout.count(), 1)));

  auto impl = std::make_unique<HttpClient::Impl>();
  impl->settings = settings;
  impl->curl = std::move(curl);
  return HttpClient(std::move(impl));
}

}  // namespace

HttpClient build_http_client(const ClientSettings& settings) { return make_client(settings, false); }

KeepAliveClient::KeepAliveClient(const ClientSettings& settings)
    : http_(make_client(settings, true)) {}

std::expected<SecretBytes, DrmError> request_content_key(KeepAliveClient& client,
                                                         std::string_view app_id,
                                                         std::string_view app_key,
                                                         std::string_view env,
                                                         std::string_view id_text) {
  return request_content_key(client.http(), app_id, app_key, env, id_text);
}

namespace {

// The "X-API-KEY: <key>" header, in a list curl takes. curl drops a header
// whose value is blank; the "name;" form sends it with an empty value
// instead.
Slist api_key_header(std::string_view app_key) {
  const bool blank = std::all_of(app_key.begin(), app_key.end(),
                                 [](char c) { return c == ' ' || c == '\t'; });
  // Reserved up front so that no reallocation leaves an unwiped copy.
  std::string key_line;
  const WipeOnExit wipe_key_line{key_line};
  key_line.reserve(app_key.size() + 16);
  if (blank) {
    key_line = "X-API-KEY;";
  } else {
    key_line.append("X-API-KEY: ").append(app_key);
  }
  Slist header(curl_slist_append(nullptr, key_line.c_str()));
  if (!header) throw InternalFault("out of memory building request headers");
  return header;
}

// One exchange with `url`: every option of the request set anew (the
// proxy, the key only within the origin of the first request), performed,
// what it observed in `hop`. Leaves no pointer to this call's state in the
// handle.
CURLcode exchange(CURL* curl, const detail::HttpUrl& url, curl_slist* key_header,
                  std::chrono::milliseconds left, Hop& hop, char* message) {
  // Never through a proxy to this machine: a request to the "local"
  // service (plain HTTP, with the key) must not leave it.
  const auto proxy = detail::is_loopback_host(url.host) ? detail::ProxyChoice{}
                                                        : detail::system_proxy_for(url.scheme);
  set(curl, CURLOPT_URL, url.href.c_str());
  set(curl, CURLOPT_PROXY, proxy.proxy.c_str());
  set(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(curl, CURLOPT_HTTPHEADER, key_header);
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  set(curl, CURLOPT_ERRORBUFFER, message);
  set(curl, CURLOPT_HEADERFUNCTION, &on_header);
  set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&hop));
  set(curl, CURLOPT_WRITEFUNCTION, &on_body);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&hop));

  const CURLcode result = curl_easy_perform(curl);
  set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  set(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return result;
}

// The error of an exchange curl could not complete: a sending error with
// the address, or a body error once the reply's headers were read.
HttpError exchange_error(CURL* curl, CURLcode result, const Hop& hop, const detail::HttpUrl& url,
                         const char* message) {
  std::string cause = message[0] != '\0' ? std::string(message)
                                         : std::string(curl_easy_strerror(result));
  // Our normalised address can still hold what curl will not take.
  if (result == CURLE_URL_MALFORMAT) {
    return http_error(HttpErrorKind::Builder, url.href, std::move(cause));
  }
  std::string reason = hop.body_too_large ? "the reply is larger than 1 MiB"
                                          : failure_reason(curl, result, url.host);
  if (hop.headers_done || hop.body_too_large) {
    return http_error(HttpErrorKind::Body, std::nullopt, std::move(cause), std::move(reason));
  }
  return http_error(HttpErrorKind::Request, url.href, std::move(cause), std::move(reason));
}

// What the final reply says: the content key of a 200 record, Unauthorized
// for 401, Other for another status with an error record, a decoding error
// for a body that is neither.
std::expected<SecretBytes, DrmError> read_reply(long status, std::string_view body) {
  if (status == 200) {
    auto key = detail::parse_success_response(body);
    if (!key) return std::unexpected(http_error(HttpErrorKind::Decode, std::nullopt, key.error()));
    const WipeOnExit wipe_key{*key};
    auto bytes = decode_base64(*key);
    if (!bytes) {
      // The reply is the record we asked for, but its key is unusable: the
      // body could not be decoded, which is what this text says.
      return std::unexpected(
          http_error(HttpErrorKind::Decode, std::nullopt, "\"key\" is not canonical base64"));
    }
    return std::move(*bytes);
  }
  auto refusal = detail::parse_error_response(body);
  if (!refusal) {
    return std::unexpected(http_error(HttpErrorKind::Decode, std::nullopt, refusal.error()));
  }
  if (status == 401) return std::unexpected(Unauthorized{std::move(refusal->message)});
  return std::unexpected(Other{static_cast<std::uint16_t>(status),
                               refusal->name ? std::move(*refusal->name) : "LegacyError",
                               std::move(refusal->message)});
}

}  // namespace

std::expected<SecretBytes, DrmError> request_content_key(HttpClient& client,
                                                         std::string_view app_id,
                                                         std::string_view app_key,
                                                         std::string_view env,
                                                         std::string_view id_text) {
  using Clock = std::chrono::steady_clock;
  auto& impl = client.impl();
  CURL* curl = impl.curl.get();
  const auto deadline = Clock::now() + impl.settings.total_timeout;

  std::string composed = impl.settings.base_url ? *impl.settings.base_url : service_base_url(env);
  composed.append("/cp/").append(app_id).append("/drm/").append(id_text);
  const auto start = detail::parse_http_url(composed);
  if (!start) return std::unexpected(http_error(HttpErrorKind::Builder, std::nullopt, "invalid URL"));
  if (!allowed_header_value(app_key)) {
    return std::unexpected(
        http_error(HttpErrorKind::Builder, std::nullopt, "invalid X-API-KEY header value"));
  }
  const Slist with_key = api_key_header(app_key);

  char message[CURL_ERROR_SIZE];
  WipedBuffer body;
  detail::HttpUrl url = *start;
  int redirects = 0;
  long status = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(http_error(HttpErrorKind::Request, url.href,
                                        "total time limit reached", "timed out"));
    }
    Hop hop;
    hop.body = &body;
    body.clear();
    message[0] = '\0';
    // The credential belongs to the origin the request was made for; a
    // redirect elsewhere is followed without it.
    const CURLcode result =
        exchange(curl, url, detail::same_origin(url, *start) ? with_key.get() : nullptr, left, hop,
                 message);
    if (result != CURLE_OK) return std::unexpected(exchange_error(curl, result, hop, url, message));

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    auto target = followed_target(curl, status, url);
    if (target && !*target) break;
    // A redirect to an address we do not go to fails as itself, the 10th
    // included; only a 10th that would be followed is one too many.
    if (!target) return std::unexpected(std::move(target.error()));
    if (redirects == 9) {
      return std::unexpected(http_error(HttpErrorKind::Redirect, url.href, "too many redirects",
                                        "more than 9 redirects in a row"));
    }
    ++redirects;
    url = std::move(**target);
  }
  return read_reply(status, body.view());
}

}  // namespace drm
