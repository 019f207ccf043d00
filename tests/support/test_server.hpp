// Raw loopback servers for the key client's tests: each accepted connection
// runs a handler on its own thread, and the handler decides byte by byte
// what the client gets (partial replies, stalls, redirects, closes). Every
// request head a handler reads is recorded.
//
// The destructor stops accepting, unblocks every handler that is still
// reading or stalling (by shutting its socket down) and joins all threads.
// POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drm::test {

class TestServer;

// One accepted connection, seen from its handler.
class Connection {
 public:
  // Reads up to and including the blank line that ends a request head (or
  // until the peer closes) and records it. Returns the bytes read.
  std::string read_head();
  // Sends all of `bytes`; errors (peer gone) are ignored.
  void send(std::string_view bytes);
  // Waits until the peer closes the connection or the server stops.
  void stall();
  // Closes the connection now.
  void close();
  // Makes the server's close of this connection, once the handler returns,
  // a reset (RST) rather than an orderly end.
  void reset_on_close();

 private:
  friend class TestServer;
  Connection(TestServer& server, int fd, void* tls) : server_(server), fd_(fd), tls_(tls) {}
  long receive(char* buffer, std::size_t size);

  TestServer& server_;
  int fd_;
  void* tls_;  // SSL*, when the server speaks TLS
};

using Handler = std::function<void(Connection&)>;

// The loopback address a server listens on.
enum class Loopback { V4, V6 };  // 127.0.0.1, ::1

// Whether a socket can be bound to ::1 here (a network namespace or a
// machine may have IPv6 off on the loopback interface).
bool ipv6_loopback_available();

class TestServer {
 public:
  // Listens on 127.0.0.1 (or ::1) on a free port.
  explicit TestServer(Handler handler, Loopback on = Loopback::V4);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>" ("https://..." for
  // a TLS server).
  std::string origin() const;
  // Request heads read so far, in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

 protected:
  // For TlsTestServer: the SSL_CTX* connections are wrapped in.
  TestServer(Handler handler, void* tls_context);
  // Stops accepting and joins every thread; later calls do nothing. A
  // derived server calls it before the state its handlers use goes away.
  void stop();

 private:
  friend class Connection;
  void start();
  void accept_loop();
  void serve(int fd);
  void record(std::string head);

  Handler handler_;
  void* tls_context_ = nullptr;
  Loopback on_ = Loopback::V4;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A TLS server with a self-signed certificate for "localhost" and
// 127.0.0.1, made when the server starts, or with a certificate given. Handlers run after a successful
// handshake only.
class TlsTestServer : public TestServer {
 public:
  explicit TlsTestServer(Handler handler);
  // Presents the given certificate and private key (both PEM) instead.
  TlsTestServer(Handler handler, const std::string& certificate_pem, const std::string& key_pem);
  ~TlsTestServer();

  // The certificate in PEM form.
  const std::string& certificate_pem() const { return pem_; }
  // The application protocols (ALPN) the last client offered, comma
  // separated ("h2,http/1.1"); empty before any or when none were offered.
  std::string offered_protocols() const;

 private:
  struct Context;
  static void install_alpn_recorder(Context& context);
  TlsTestServer(Handler handler, std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
  std::string pem_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening,
// held until destruction so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace drm::test
