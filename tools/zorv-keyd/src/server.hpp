// The key service over HTTP/1.1: a cpp-httplib server in front of a
// KeyService, with one access-log line per request.
//
// Requests are served by a pool of threads; a KeyServer is started by
// bind() and run() on one thread and may be stopped by stop() from any
// thread (a signal watcher, a test).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service.hpp"

namespace zorv::keyd {

struct ListenAddress {
  std::string host;  // name or address, without brackets
  int port = 0;      // 0: any free port
};

// "HOST:PORT" or "[IPV6]:PORT" with a port from 0 to 65535, or a message
// saying what is wrong.
std::expected<ListenAddress, std::string> parse_listen(std::string_view text);

// "http://host:port", the IPv6 address in brackets.
std::string listen_url(std::string_view host, int port);

// Receives each access-log line, without its line feed. Called from the
// serving threads, possibly at the same time.
using LogSink = std::function<void(std::string_view line)>;

class KeyServer {
 public:
  // `service` must outlive the server.
  KeyServer(KeyService& service, LogSink log);
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Binds and listens on the address; returns the port (the chosen one for
  // port 0) or a message such as "... Address already in use". Connections
  // queue from here on, before run().
  std::expected<int, std::string> bind(const ListenAddress& address);

  // Serves until stop(). False when serving failed.
  bool run();

  // Ends run() once the requests in progress are answered. Safe from any
  // thread, before, during or after run(), and more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::keyd
