// The key service over HTTP/1.1 (plain or TLS): a libmicrohttpd daemon in
// front of a KeyService, with one access-log line per request.
//
// The daemon runs a few event-loop threads (poll), each serving many
// connections, so slow or hostile clients cost a little memory each and no
// thread. Limits that hold whatever clients do (see ServerLimits): a budget
// for the request line and headers, a minimum rate for them, a deadline for
// a whole request, idle keep-alive connections closed, requests and age per
// connection bounded, a cap on open connections kept by closing idle ones
// to admit new clients, a bounded shutdown.
//
// A KeyServer is started by bind() and run() on one thread and may be
// stopped by stop() from any thread (a signal watcher, a test).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drm/crypto.hpp"
#include "zorv/keyd/service.hpp"

namespace zorv::keyd {

struct ListenAddress {
  std::string host;  // name or address, without brackets
  int port = 0;      // 0: any free port
};

// "HOST:PORT" or "[IPV6]:PORT" with a port from 0 to 65535, or a message
// saying what is wrong.
std::expected<ListenAddress, std::string> parse_listen(std::string_view text);

// "http://host:port" (or "https://"), the IPv6 address in brackets.
std::string listen_url(std::string_view host, int port, bool tls = false);

// Receives each access-log line, without its line feed. Called from the
// serving threads, possibly at the same time.
using LogSink = std::function<void(std::string_view line)>;

struct ServerLimits {
  // Request line and headers together; more is answered with 431 (or 400
  // for a single line longer than the connection's memory) and the
  // connection is closed. Each connection's memory for a request is twice
  // this, which also bounds a request of very many short header lines.
  std::size_t max_header_bytes = 16 * 1024;
  // From a connection's opening, or the end of its previous request, to
  // the whole request read; a client that takes longer, however it
  // trickles, is disconnected.
  std::chrono::milliseconds request_deadline{10'000};
  // The request head (request line and headers) must arrive at a minimum
  // rate: head_grace after it began, and for every min_head_rate bytes
  // received a second more, it must be complete, or the connection is
  // closed. A client sending a byte a second is gone after about
  // head_grace; any real client sends its head at once.
  std::chrono::milliseconds head_grace{1'000};
  std::size_t min_head_rate = 500;  // bytes a second
  // A connection with no traffic for this long is closed (idle keep-alive
  // connections, silent clients).
  std::chrono::seconds idle_timeout{5};
  // Requests on one connection: the reply to the last one says
  // "Connection: close" and the connection is closed after it.
  unsigned max_requests_per_connection = 100;
  // A connection older than this is closed after its current reply, or at
  // once when it waits between requests.
  std::chrono::seconds max_connection_age{60};
  // After stop(): how long requests in progress may take to finish before
  // the remaining connections are closed.
  std::chrono::milliseconds shutdown_grace{5'000};
  // Open connections kept. When a client connects while this many are
  // open, one is closed to make room: the one idle longest between
  // requests, else the one that has been reading its request head for
  // longest, past head_grace. A client holding many keep-alive
  // connections cannot lock others out.
  unsigned max_connections = 512;
  // Connections admitted beyond max_connections while none of them can be
  // closed (all answering, or just opened); further clients wait in the
  // listen queue until a connection ends.
  unsigned connection_headroom = 256;
  int listen_backlog = 512;
  unsigned threads = 4;
};

// A certificate chain and its private key, both PEM.
struct TlsCredentials {
  std::string certificate_pem;
  drm::SecretBytes key_pem;
};

class KeyServer {
 public:
  // `service` must outlive the server. Without `tls` the server speaks
  // plain HTTP.
  KeyServer(KeyService& service, LogSink log, ServerLimits limits = {},
            std::optional<TlsCredentials> tls = std::nullopt);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Binds, listens and starts answering on the address; returns the port
  // (the chosen one for port 0) or a message such as "... Address already
  // in use" or why the TLS credentials were refused.
  std::expected<int, std::string> bind(const ListenAddress& address);

  // Enforces the request deadline until stop(), then shuts down: no new
  // connections, idle ones closed at once, requests in progress given the
  // shutdown grace, the rest closed. False when serving failed. run()
  // makes the process ignore SIGPIPE: a client that leaves mid-reply must
  // not end it.
  bool run();

  // Ends run(). Safe from any thread, before, during or after run(), and
  // more than once.
  void stop();

  // The connections open now: accepted, and not yet closed by either side.
  // Safe from any thread; a test waits on it to know a client is being
  // served before it acts.
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::keyd
