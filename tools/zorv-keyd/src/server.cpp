// HTTP front of the key service on libmicrohttpd.
//
// Why this library: the service must stay answering while hundreds of
// clients trickle bytes or flood headers. libmicrohttpd serves every
// connection from a few poll loops and caps each connection's memory (the
// request line and headers must fit its pool, or it answers 431 and
// closes), the number of connections (at the cap it stops accepting, so
// further clients wait in the listen queue), and idle time. A
// thread-per-connection server (cpp-httplib, used before) runs out of
// threads long before that: a few trickling clients held its whole pool.
//
// What libmicrohttpd lacks is a deadline for a whole request and a minimum
// rate for its head: its timeout counts idle time only, which a client
// sending one byte a second never reaches. Nor does it make room for a new
// client at its connection cap: it stops accepting, and a client holding
// hundreds of keep-alive connections, each asking something every few
// seconds, locks everyone else out. So we keep our own record per
// connection (opened, when its request began, the bytes the kernel had
// received from it then, whether a request is being answered), and shut
// down the socket of a connection that is too slow, too old, or idle when
// room is needed. libmicrohttpd's own cap is set above ours
// (max_connections plus connection_headroom), so a new client is accepted
// and its arrival can close the oldest idle connection; run() sweeps the
// records for the rest. A socket is shut down, never closed, under the lock
// that its close notification also takes, so the descriptor is still the
// connection's own; libmicrohttpd then sees the end of the stream and
// cleans up in its own thread.
//
// One request's life: the URI callback (request line read) makes its
// Request record; the access handler (headers read) answers it, after
// reading and dropping a body of at most kMaxBodySize; the completion
// callback writes the access-log line and frees the record.
#include "zorv/keyd/server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received
#include <microhttpd.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "drm/error.hpp"

namespace zorv::keyd {
namespace {

// No request to this service needs a body; a larger one is refused (413)
// rather than read.
constexpr std::size_t kMaxBodySize = 64 * 1024;
// A connection's memory pool holds the request line and headers, a table
// entry per header line (some 50 bytes each) and the reply's headers. Twice
// the header budget lets a request of max_header_bytes through even when it
// is made of hundreds of short lines.
constexpr std::size_t kPoolFactor = 2;
// How often run() looks for connections past their deadline.
constexpr std::chrono::milliseconds kSweepInterval{100};

using Clock = std::chrono::steady_clock;

// Our record of one open connection.
struct Conn {
  int fd = -1;
  Clock::time_point opened;
  // When the request being read started to count: the connection's opening
  // or the end of its previous request.
  Clock::time_point since;
  // When the bytes of the request's head began to arrive: the opening for
  // a connection's first request, the first byte seen after the previous
  // one for later ones; none while a keep-alive connection is idle.
  std::optional<Clock::time_point> head_start;
  // What the kernel had received from the client at `since`.
  std::uint64_t bytes_at_since = 0;
  bool head_done = false;        // request line and headers read
  bool answering = false;        // a reply is queued or being sent
  bool request_started = false;  // its request line has been read
  unsigned requests_done = 0;
  const char* cut_reason = nullptr;  // set when we shut it down
};

// The bytes the kernel has received on a TCP socket so far (for a TLS
// connection, TLS records), or nothing when it cannot tell.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// Our record of one request, from its request line to its completion.
struct Request {
  Conn* conn = nullptr;
  std::string method;
  std::string raw_uri;
  bool headers_seen = false;
  std::size_t body_bytes = 0;
  std::optional<Clock::time_point> start;  // headers read
  int status = 0;                          // 0: not answered by us
  std::string diagnostic;
};

// "%XX" decoded to its byte; anything else, a "%" without two hex digits
// included, as it is. Ends at "?" (the query is not part of the path).
std::string decode_path(std::string_view uri) {
  uri = uri.substr(0, uri.find('?'));
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(uri.data() + i + 1, uri.data() + i + 3, value, 16);
      if (ec == std::errc{} && end == uri.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return out;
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

// The current time as "2026-01-31T12:34:56.789Z".
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const time_t seconds =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

const char* termination_text(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      return nullptr;
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "idle timeout";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "shutdown";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
      return "client went away";
    case MHD_REQUEST_TERMINATED_WITH_ERROR:
    default:
      return "malformed or too large request";
  }
}

// An error record named after the status's reason phrase.
std::string status_error_body(int status) {
  const std::optional<std::string_view> phrase =
      drm::reason_phrase(static_cast<std::uint16_t>(status));
  std::string name = "Error";
  if (phrase) {
    name.clear();
    for (const char c : *phrase) {
      if (c != ' ' && c != '-') name.push_back(c);
    }
  }
  return error_body(name, phrase ? *phrase : "error");
}

// A reply body handed to libmicrohttpd, wiped when it is done with it (a
// 200 body holds a content key).
void free_body(void* cls) {
  auto* body = static_cast<std::string*>(cls);
  drm::cleanse(body->data(), body->size());
  delete body;
}

void set_nonblocking_cloexec(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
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

std::string listen_url(std::string_view host, int port, bool tls) {
  std::string url = tls ? "https://" : "http://";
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
  ServerLimits limits;
  std::optional<TlsCredentials> tls;
  drm::SecretBytes key_text;  // the TLS key, NUL-terminated for the library

  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;
  std::vector<std::string> start_errors;  // the library's messages while starting

  std::mutex conns_mutex;
  std::set<Conn*> conns;  // under conns_mutex

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;  // under stop_mutex
  bool ran = false;             // under stop_mutex

  Impl(KeyService& s, LogSink sink, ServerLimits l, std::optional<TlsCredentials> t)
      : service(s), log(std::move(sink)), limits(l), tls(std::move(t)) {}

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // --- libmicrohttpd callbacks (static trampolines below) ---

  void connection_event(MHD_Connection* connection, void** socket_context,
                        MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      conn->fd = info != nullptr ? info->connect_fd : -1;
      conn->opened = conn->since = Clock::now();
      conn->head_start = conn->opened;
      *socket_context = conn;
      std::lock_guard lock(conns_mutex);
      conns.insert(conn);
      // Room for the next client, made now rather than at the next sweep:
      // a client that holds the cap with keep-alive connections loses its
      // oldest idle one to each newcomer.
      if (conns.size() > limits.max_connections) make_room(conn->opened, conn);
    } else {
      auto* conn = static_cast<Conn*>(*socket_context);
      if (conn == nullptr) return;
      {
        // After this the sweeper cannot touch the descriptor, which the
        // library closes once we return.
        std::lock_guard lock(conns_mutex);
        conns.erase(conn);
      }
      delete conn;
      *socket_context = nullptr;
    }
  }

  void* request_started(const char* uri, MHD_Connection* connection) {
    auto* request = new Request;
    request->raw_uri = uri != nullptr ? uri : "";
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr) request->conn = static_cast<Conn*>(info->socket_context);
    if (request->conn != nullptr) {
      std::lock_guard lock(conns_mutex);
      request->conn->request_started = true;
      if (!request->conn->head_start) request->conn->head_start = Clock::now();
    }
    return request;
  }

  void request_completed(void** con_cls, MHD_RequestTerminationCode code) {
    auto* request = static_cast<Request*>(*con_cls);
    *con_cls = nullptr;
    if (request == nullptr) return;
    const char* cut = nullptr;
    if (Conn* conn = request->conn) {
      std::lock_guard lock(conns_mutex);
      cut = conn->cut_reason;
      conn->answering = false;
      conn->request_started = false;
      conn->head_done = false;
      conn->head_start.reset();
      conn->since = Clock::now();
      conn->bytes_at_since = bytes_received(conn->fd).value_or(0);
      ++conn->requests_done;
    }
    access_log(*request, cut != nullptr ? cut : termination_text(code));
    delete request;
  }

  MHD_Result handle(MHD_Connection* connection, const char* method, const char* upload_data,
                    std::size_t* upload_data_size, void** con_cls) {
    (void)upload_data;
    auto* request = static_cast<Request*>(*con_cls);
    if (request == nullptr) return MHD_NO;  // the URI callback always runs first
    if (!request->headers_seen) {
      request->headers_seen = true;
      request->start = Clock::now();
      if (request->conn != nullptr) {
        std::lock_guard lock(conns_mutex);
        request->conn->head_done = true;
      }
      request->method = method != nullptr ? method : "";
      if (header_bytes(connection, *request) > limits.max_header_bytes) {
        return send_status(connection, *request, 431);
      }
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::size_t declared = 0;
      if (length != nullptr) {
        const std::string_view text(length);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (ec != std::errc{} || end != text.data() + text.size()) declared = kMaxBodySize + 1;
      }
      // A reply queued now, before the library has read the request to its
      // end, makes it close the connection afterwards: right for a refusal,
      // wrong for an answer. So answers wait for the next call, which comes
      // once any body has been read (and dropped).
      if (declared > kMaxBodySize) return send_status(connection, *request, 413);
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      request->body_bytes += *upload_data_size;
      *upload_data_size = 0;
      // Too long a chunked body: the library cannot reply in the middle of
      // a body, so the connection is closed.
      if (request->body_bytes > kMaxBodySize) return MHD_NO;
      return MHD_YES;
    }
    return answer(connection, *request);
  }

  // --- replies ---

  MHD_Result answer(MHD_Connection* connection, Request& request) {
    Reply reply;
    try {
      reply = service.handle(request.method, decode_path(request.raw_uri),
                             api_key_header(connection));
    } catch (const std::exception& e) {
      reply = Reply{};
      reply.status = 500;
      reply.body = error_body("InternalError", "internal error");
      reply.diagnostic = e.what();
    }
    request.diagnostic = reply.diagnostic;
    return queue(connection, request, reply.status, std::move(reply.body), reply.allow_get);
  }

  MHD_Result send_status(MHD_Connection* connection, Request& request, int status) {
    return queue(connection, request, status, status_error_body(status), false);
  }

  MHD_Result queue(MHD_Connection* connection, Request& request, int status, std::string body,
                   bool allow_get) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), &free_body, owned);
    if (response == nullptr) {
      free_body(owned);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    if (allow_get) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    if (last_on_connection(request.conn)) {
      // The library closes the connection once this reply is sent.
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) {
      request.status = status;
      if (request.conn != nullptr) {
        std::lock_guard lock(conns_mutex);
        request.conn->answering = true;
      }
    }
    return queued;
  }

  // Whether the request being answered is the last its connection may
  // make: the request limit reached, or the connection too old.
  bool last_on_connection(const Conn* conn) {
    if (conn == nullptr) return false;
    std::lock_guard lock(conns_mutex);
    return conn->requests_done + 1 >= limits.max_requests_per_connection ||
           Clock::now() - conn->opened >= limits.max_connection_age;
  }

  // The size of the request line and headers as sent, give or take the
  // blanks around header values: the pool limit alone would let through
  // up to twice the budget when the lines are long.
  static std::size_t header_bytes(MHD_Connection* connection, const Request& request) {
    std::size_t total = request.method.size() + 1 + request.raw_uri.size() + 11;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char*, std::size_t key_size, const char*,
           std::size_t value_size) -> MHD_Result {
          *static_cast<std::size_t*>(cls) += key_size + 2 + value_size + 2;
          return MHD_YES;
        },
        &total);
    return total;
  }

  // The one X-API-KEY value, or nothing when there is none or more than one.
  static std::optional<std::string_view> api_key_header(MHD_Connection* connection) {
    struct Found {
      int count = 0;
      std::string_view value;
    } found;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
           std::size_t value_size) -> MHD_Result {
          auto* f = static_cast<Found*>(cls);
          if (key != nullptr && key_size == 9 && strncasecmp(key, "X-API-KEY", 9) == 0) {
            ++f->count;
            f->value = value != nullptr ? std::string_view(value, value_size) : std::string_view{};
          }
          return MHD_YES;
        },
        &found);
    if (found.count != 1) return std::nullopt;
    return found.value;
  }

  void access_log(const Request& request, const char* cut) {
    if (!log) return;
    // A request refused before its headers were read has no method here.
    std::string line = utc_timestamp();
    line += ' ';
    line += request.method.empty() ? "-" : log_escape(request.method);
    line += ' ';
    const std::string path = decode_path(request.raw_uri);
    line += path.empty() ? "-" : log_escape(path);
    line += ' ';
    line += request.status != 0 ? std::to_string(request.status) : "-";
    line += ' ';
    if (request.start && request.status != 0) {
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *request.start);
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f ms", static_cast<double>(micros.count()) / 1000.0);
      line += ms;
    } else {
      line += "- ms";
    }
    if (!request.diagnostic.empty()) line += " (" + request.diagnostic + ")";
    if (cut != nullptr && request.status == 0) line += std::string(" (closed: ") + cut + ")";
    log(line);
  }

  // --- deadlines and shutdown ---

  // Under conns_mutex: shuts the connection down; its close notification
  // follows from the library's thread.
  static void cut(Conn* conn, const char* reason) {
    conn->cut_reason = reason;
    ::shutdown(conn->fd, SHUT_RDWR);
  }

  // Under conns_mutex: whether the connection is waiting between requests
  // with nothing of its next request received. Notes the start of a head
  // whose first bytes have come.
  static bool idle(Conn* conn, Clock::time_point now) {
    if (conn->requests_done == 0 || conn->head_start || conn->answering ||
        conn->request_started || conn->cut_reason != nullptr || conn->fd < 0) {
      return false;
    }
    if (bytes_received(conn->fd).value_or(0) > conn->bytes_at_since) {
      conn->head_start = now;
      return false;
    }
    return true;
  }

  // Under conns_mutex: closes connections until max_connections are left
  // open (`spare`, the newcomer, never): the ones idle longest first, then
  // the ones reading their request head for longest past the head grace.
  // Stops when no more can be closed; the headroom admits the rest.
  void make_room(Clock::time_point now, const Conn* spare = nullptr) {
    std::size_t open = 0;
    for (const Conn* conn : conns) {
      if (conn->cut_reason == nullptr) ++open;
    }
    while (open > limits.max_connections) {
      Conn* victim = nullptr;
      for (Conn* conn : conns) {
        if (conn != spare && idle(conn, now) && (victim == nullptr || conn->since < victim->since)) {
          victim = conn;
        }
      }
      const char* reason = "idle, room for a new connection";
      if (victim == nullptr) {
        reason = "request head too slow, room for a new connection";
        for (Conn* conn : conns) {
          if (conn == spare || conn->cut_reason != nullptr || conn->fd < 0 || conn->answering ||
              conn->head_done || !conn->head_start || now - *conn->head_start < limits.head_grace) {
            continue;
          }
          if (victim == nullptr || *conn->head_start < *victim->head_start) victim = conn;
        }
      }
      if (victim == nullptr) return;
      cut(victim, reason);
      --open;
    }
  }

  // Shuts down connections past a limit: a request not read by its
  // deadline, a head arriving below the minimum rate, an idle connection
  // past the maximum age, more open than max_connections; and, when
  // `idle_too` (shutting down), those waiting between requests.
  void sweep(bool idle_too) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(conns_mutex);
    for (Conn* conn : conns) {
      if (conn->answering || conn->cut_reason != nullptr || conn->fd < 0) continue;
      if (now - conn->since > limits.request_deadline) {
        cut(conn, "request deadline");
        continue;
      }
      if (idle(conn, now)) {
        if (idle_too) {
          cut(conn, "shutdown");
        } else if (now - conn->opened >= limits.max_connection_age) {
          cut(conn, "connection age");
        }
        continue;
      }
      if (conn->head_start && !conn->head_done) {
        const auto received = bytes_received(conn->fd);
        if (!received) continue;
        // A second more for every min_head_rate bytes received.
        const auto earned = std::chrono::milliseconds(
            (*received - std::min(*received, conn->bytes_at_since)) * 1000 /
            std::max<std::size_t>(limits.min_head_rate, 1));
        if (now - *conn->head_start > limits.head_grace + earned) {
          cut(conn, "request head too slow");
        }
      }
    }
    make_room(now);
  }

  std::size_t open_connections() {
    std::lock_guard lock(conns_mutex);
    return conns.size();
  }

  // --- static trampolines ---

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->connection_event(connection, socket_context, code);
  }
  static void* on_uri(void* cls, const char* uri, MHD_Connection* connection) {
    return static_cast<Impl*>(cls)->request_started(uri, connection);
  }
  static void on_completed(void* cls, MHD_Connection*, void** con_cls,
                           MHD_RequestTerminationCode code) {
    static_cast<Impl*>(cls)->request_completed(con_cls, code);
  }
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*,
                               const char* method, const char*, const char* upload_data,
                               std::size_t* upload_data_size, void** con_cls) {
    return static_cast<Impl*>(cls)->handle(connection, method, upload_data, upload_data_size,
                                           con_cls);
  }
  static void on_library_message(void* cls, const char* format, va_list args) {
    auto* impl = static_cast<Impl*>(cls);
    if (impl->daemon != nullptr) return;  // only while starting; later ones are per client
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view message(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == ' ' || message.back() == '.')) {
      message.remove_suffix(1);
    }
    if (!message.empty()) impl->start_errors.emplace_back(message);
  }
};

KeyServer::KeyServer(KeyService& service, LogSink log, ServerLimits limits,
                     std::optional<TlsCredentials> tls)
    : impl_(std::make_unique<Impl>(service, std::move(log), limits, std::move(tls))) {}

KeyServer::~KeyServer() = default;

namespace {

// A listening socket on `address` (the first of its addresses that binds),
// non-blocking and closed on exec, or the message naming `where`.
std::expected<int, std::string> listen_socket(const ListenAddress& address,
                                              const std::string& where, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(address.port);
  const int gai = getaddrinfo(address.host.c_str(), port_text.c_str(), &hints, &found);
  if (gai != 0) {
    return std::unexpected("cannot listen on " + where + ": " + gai_strerror(gai));
  }
  int fd = -1;
  int code = 0;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      code = errno;
      continue;
    }
    // SO_REUSEADDR so a restart need not wait for old connections to time
    // out; never SO_REUSEPORT, which would let a second service bind the
    // same port and silently share its requests.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      code = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::string message = "cannot listen on " + where;
    if (code != 0) message += std::string(": ") + std::strerror(code);
    return std::unexpected(message);
  }
  set_nonblocking_cloexec(fd);
  return fd;
}

// The port a bound socket listens on.
int bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Raises the process's limit of open files, where it can, to `wanted`.
void raise_file_limit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

std::expected<int, std::string> KeyServer::bind(const ListenAddress& address) {
  Impl& impl = *impl_;
  const std::string where = address.host + ":" + std::to_string(address.port);
  auto fd = listen_socket(address, where, impl.limits.listen_backlog);
  if (!fd) return std::unexpected(fd.error());
  impl.listen_fd = *fd;
  const int port = bound_port(*fd);

  // poll(), not epoll: with epoll and a thread pool, this version of the
  // library sometimes leaves a worker's freshly accepted connections unread
  // once the worker reaches its share of the connection cap, until the idle
  // timeout closes them (seen with 1000 simultaneous clients). A worker
  // polls at most its share of max_connections descriptors.
  //
  // The library's cap is ours plus the headroom, so it keeps accepting
  // when ours is reached and the newcomer's arrival can close an idle
  // connection (see make_room). A descriptor for each, and some for the
  // store and the threads, fit under the process's limit, raised when it
  // can be.
  const unsigned mhd_limit = impl.limits.max_connections + impl.limits.connection_headroom;
  raise_file_limit(mhd_limit + 64);
  unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> options = {
      // First: the library warns (on standard error) about messages it may
      // have printed before a logger given later took over.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::on_library_message), &impl},
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(impl.limits.threads), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(mhd_limit), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
       static_cast<intptr_t>(impl.limits.max_header_bytes * kPoolFactor), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(impl.limits.idle_timeout.count()),
       nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), &impl},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_uri), &impl},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), &impl},
  };
  if (impl.tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return std::unexpected(std::string("this build of libmicrohttpd has no TLS"));
    }
    flags |= MHD_USE_TLS;
    std::vector<std::uint8_t> key(impl.tls->key_pem.bytes().begin(),
                                  impl.tls->key_pem.bytes().end());
    key.push_back(0);
    impl.key_text = drm::SecretBytes(std::move(key));
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                       const_cast<char*>(impl.tls->certificate_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                       const_cast<std::uint8_t*>(impl.key_text.bytes().data())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, &impl,
                                 MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    ::close(*fd);
    impl.listen_fd = -1;
    // One line: the library's first message says what went wrong (such as
    // "The certificate and the given key do not match"); the ones after it
    // only say that starting failed.
    std::string message = "cannot serve on " + where;
    if (impl.tls) message += " with TLS";
    if (!impl.start_errors.empty()) {
      message += ": " + impl.start_errors.front();
    } else if (impl.tls) {
      message += ": is the key the certificate's, both PEM?";
    }
    return std::unexpected(message);
  }
  return port;
}

bool KeyServer::run() {
  Impl& impl = *impl_;
  ::signal(SIGPIPE, SIG_IGN);
  {
    std::unique_lock lock(impl.stop_mutex);
    impl.ran = true;
    while (!impl.stop_requested && impl.daemon != nullptr) {
      impl.stop_cv.wait_for(lock, kSweepInterval);
      lock.unlock();
      impl.sweep(false);
      lock.lock();
    }
  }
  if (impl.daemon == nullptr) return false;

  // No new connections: the listening socket goes away, so clients are
  // refused at once instead of waiting in a queue nobody reads.
  const MHD_socket quiesced = MHD_quiesce_daemon(impl.daemon);
  if (quiesced != MHD_INVALID_SOCKET) ::close(quiesced);
  impl.listen_fd = -1;

  const Clock::time_point give_up = Clock::now() + impl.limits.shutdown_grace;
  while (impl.open_connections() > 0 && Clock::now() < give_up) {
    impl.sweep(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  return true;
}

std::size_t KeyServer::open_connections() const { return impl_->open_connections(); }

void KeyServer::stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.stop_mutex);
    impl.stop_requested = true;
  }
  impl.stop_cv.notify_all();
}

}  // namespace zorv::keyd
