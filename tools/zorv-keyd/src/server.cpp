// HTTP front of the key service on cpp-httplib.
//
// Routing does not use cpp-httplib's route table: its patterns are
// std::regex, whose matcher recurses once per character and can overflow a
// thread's stack on a long path. Every request goes to KeyService::handle()
// instead, from one of two places:
//  - the pre-routing hook, for requests without a body (all real ones). It
//    runs before cpp-httplib would read a body, so it must not take those;
//  - the error hook, for requests with a body: cpp-httplib reads the body
//    (up to kMaxBodySize), finds no route and answers 404, and we replace
//    that answer with the service's.
// Failures cpp-httplib detects itself (a malformed request, a body or
// address too long) get an error record too.
#include "server.hpp"

#include <errno.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "drm/error.hpp"

namespace zorv::keyd {
namespace {

// No request to this service needs a body; a larger one is refused (413)
// rather than read into memory.
constexpr std::size_t kMaxBodySize = 64 * 1024;
// Idle keep-alive connections hold up shutdown for at most this long.
constexpr time_t kKeepAliveSeconds = 2;

using Clock = std::chrono::steady_clock;

// What the access log needs to know about the request this thread is
// serving. cpp-httplib serves each connection on one pool thread, from
// reading the request to calling the logger.
struct RequestTrace {
  std::optional<Clock::time_point> start;
  std::string diagnostic;
};
thread_local RequestTrace t_trace;

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  return req.get_header_value("Content-Length") != "0";
}

// The one X-API-KEY value, or nothing when there is none or more than one.
std::optional<std::string_view> api_key_header(const httplib::Request& req) {
  constexpr const char* kHeader = "X-API-KEY";  // looked up case-insensitively
  if (req.get_header_value_count(kHeader) != 1) return std::nullopt;
  const auto it = req.headers.find(kHeader);
  return std::string_view(it->second);
}

void apply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
  if (reply.allow_get) res.set_header("Allow", "GET");
  t_trace.diagnostic = reply.diagnostic;
}

void apply_internal_error(httplib::Response& res, std::string diagnostic) {
  res.status = 500;
  res.set_content(error_body("InternalError", "internal error"), "application/json");
  t_trace.diagnostic = std::move(diagnostic);
}

// For the log: printable ASCII as it is, every other byte (space and "\"
// included) as \xNN, so one request is one line with fields split by spaces
// whatever the decoded path holds.
std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen(std::string_view text) {
  const std::string expected_form =
      "expected HOST:PORT such as 127.0.0.1:9000, got '" + std::string(text) + "'";
  ListenAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(expected_form);
    }
    address.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(expected_form);
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    // An unbracketed IPv6 address would split at its last colon.
    if (address.host.find(':') != std::string::npos) return std::unexpected(expected_form);
  }
  if (address.host.empty() || port_text.empty() || port_text.size() > 5) {
    return std::unexpected(expected_form);
  }
  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return std::unexpected("the port must be a number from 0 to 65535, got '" +
                           std::string(port_text) + "'");
  }
  address.port = port;
  return address;
}

std::string listen_url(std::string_view host, int port) {
  std::string url = "http://";
  if (host.find(':') != std::string_view::npos) {
    url.append("[").append(host).append("]");
  } else {
    url.append(host);
  }
  return url + ":" + std::to_string(port);
}

struct KeyServer::Impl {
  KeyService& service;
  LogSink log;
  httplib::Server http;

  std::mutex stop_mutex;
  bool http_stopped = false;  // under stop_mutex
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> in_run{false};

  Impl(KeyService& s, LogSink sink) : service(s), log(std::move(sink)) {}

  void serve(const httplib::Request& req, httplib::Response& res) {
    try {
      apply(service.handle(req.method, req.path, api_key_header(req)), res);
    } catch (const std::exception& e) {
      apply_internal_error(res, e.what());
    }
  }

  void access_log(const httplib::Request& req, const httplib::Response& res) {
    std::string line = req.method.empty() ? "-" : log_escape(req.method);
    line += ' ';
    line += req.path.empty() ? "-" : log_escape(req.path);
    line += ' ';
    line += std::to_string(res.status);
    line += ' ';
    if (t_trace.start) {
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *t_trace.start);
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f ms", static_cast<double>(micros.count()) / 1000.0);
      line += ms;
    } else {
      line += "- ms";  // refused before it was read whole
    }
    if (!t_trace.diagnostic.empty()) line += " (" + t_trace.diagnostic + ")";
    t_trace = {};
    if (log) log(line);
  }
};

KeyServer::KeyServer(KeyService& service, LogSink log)
    : impl_(std::make_unique<Impl>(service, std::move(log))) {
  Impl& impl = *impl_;
  httplib::Server& http = impl.http;
  http.set_payload_max_length(kMaxBodySize);
  // cpp-httplib's default sets SO_REUSEPORT, which would let a second
  // service bind the same port and silently share its requests. Only
  // SO_REUSEADDR, so a restart need not wait for old connections to time out.
  http.set_socket_options([](socket_t sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http.set_keep_alive_timeout(kKeepAliveSeconds);

  http.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    t_trace = {};
    t_trace.start = Clock::now();
    if (has_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    impl.serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [&impl](const httplib::Request& req, httplib::Response& res) {
    // Our own error replies already carry their record.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404 && t_trace.start) {
      // A request with a body, read and found no route: the service decides.
      impl.serve(req, res);
    } else {
      const auto status = static_cast<std::uint16_t>(res.status);
      const std::optional<std::string_view> phrase = drm::reason_phrase(status);
      std::string name = "Error";
      if (phrase) {
        name.clear();
        for (const char c : *phrase) {
          if (c != ' ' && c != '-') name.push_back(c);
        }
      }
      res.set_content(error_body(name, phrase ? *phrase : "error"), "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        apply_internal_error(res, std::move(what));
      });

  http.set_logger([&impl](const httplib::Request& req, const httplib::Response& res) {
    impl.access_log(req, res);
  });
}

KeyServer::~KeyServer() { stop(); }

std::expected<int, std::string> KeyServer::bind(const ListenAddress& address) {
  const std::string where = address.host + ":" + std::to_string(address.port);
  // Resolve first: cpp-httplib reports only success or failure, and a host
  // that does not resolve deserves its own message.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
  if (gai != 0) {
    return std::unexpected("cannot listen on " + where + ": " + gai_strerror(gai));
  }
  freeaddrinfo(found);

  errno = 0;
  int port = address.port;
  bool bound = false;
  if (address.port == 0) {
    port = impl_->http.bind_to_any_port(address.host);
    bound = port > 0;
  } else {
    bound = impl_->http.bind_to_port(address.host, address.port);
  }
  if (!bound) {
    const int code = errno;
    std::string message = "cannot listen on " + where;
    if (code != 0) message += std::string(": ") + std::strerror(code);
    return std::unexpected(message);
  }
  return port;
}

bool KeyServer::run() {
  Impl& impl = *impl_;
  impl.in_run = true;
  bool ok = true;
  if (!impl.stop_requested) ok = impl.http.listen_after_bind();
  impl.in_run = false;
  return ok;
}

void KeyServer::stop() {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.stop_mutex);
  impl.stop_requested = true;
  // cpp-httplib ignores stop() until its accept loop has marked itself
  // running, and must not be stopped twice. So: wait for run() to either
  // reach the loop or give up (it sees stop_requested before starting),
  // then stop the loop once.
  while (!impl.http_stopped && impl.in_run) {
    if (impl.http.is_running()) {
      impl.http.stop();
      impl.http_stopped = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zorv::keyd
