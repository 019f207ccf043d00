/*
 * Runs small HTTP-style servers on loopback whose replies are scripted by a handler. An acceptor
 * thread polls the listening socket and a stop pipe and gives each connection its own thread,
 * which does the TLS handshake if there is a context, runs the handler and closes the socket. The
 * mutex guards the list of open sockets, the stop flag and the records that tests read meanwhile.
 * Shutdown relies on order: mark and unblock, join the acceptor, then join the connection threads.
 * The TLS variant prepares its context before the threads start and keeps it until they have
 * ended.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <stdexcept>

namespace drm::test {
namespace {

std::runtime_error system_failure(const char* what) {
  return std::runtime_error(std::string(what) + " failed (errno " + std::to_string(errno) + ")");
}

// A socket bound to 127.0.0.1 (or ::1) on a free port.
int bound_socket(std::uint16_t& port, Loopback on = Loopback::V4) {
  const bool v6 = on == Loopback::V6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw system_failure("socket");
  sockaddr_in address4{};
  address4.sin_family = AF_INET;
  address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  auto* address = v6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address4);
  socklen_t length = v6 ? sizeof(address6) : sizeof(address4);
  // The address still has port 0 here, which lets the kernel choose; getsockname then writes the
  // chosen port back into the same structure.
  if (::bind(fd, address, length) != 0 || ::getsockname(fd, address, &length) != 0) {
    ::close(fd);
    throw system_failure("bind");
  }
  port = ntohs(v6 ? address6.sin6_port : address4.sin_port);
  return fd;
}

}  // namespace

// Tries a real bind, since only that shows whether the address is usable here; the socket is
// closed again at once.
bool ipv6_loopback_available() {
  try {
    std::uint16_t port = 0;
    ::close(bound_socket(port, Loopback::V6));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// ---------------------------------------------------------------- Connection

long Connection::receive(char* buffer, std::size_t size) {
  if (tls_ != nullptr) {
    const int n = SSL_read(static_cast<SSL*>(tls_), buffer, static_cast<int>(size));
    // Errors and an orderly end both become 0, so callers only distinguish "got bytes" from "no
    // more".
    return n > 0 ? n : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<long>(n) : 0;
  }
}

std::string Connection::read_head() {
  std::string head;
  char byte = 0;
  // One byte at a time, so nothing after the head is consumed.
  while (head.find("\r\n\r\n") == std::string::npos && receive(&byte, 1) == 1) head += byte;
  // Recorded even when the peer closed early, so the list can hold a partial or empty head.
  server_.record(head);
  return head;
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = 0;
    if (tls_ != nullptr) {
      n = SSL_write(static_cast<SSL*>(tls_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
      // end the whole test process.
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return;
    // A call may accept only part of the data, so the loop carries on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Connection::stall() {
  char buffer[512];
  while (receive(buffer, sizeof(buffer)) > 0) {
  }
}

// Only shuts the socket down. The descriptor stays open until serve() closes it, so its number
// cannot be reused while open_fds_ still lists it.
void Connection::close() { ::shutdown(fd_, SHUT_RDWR); }

void Connection::reset_on_close() {
  // Lingering switched on with a timeout of 0 makes the later close drop unsent data and send RST.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// ---------------------------------------------------------------- TestServer

TestServer::TestServer(Handler handler, Loopback on) : handler_(std::move(handler)), on_(on) {
  start();
}

TestServer::TestServer(Handler handler, void* tls_context)
    : handler_(std::move(handler)), tls_context_(tls_context) {
  start();
}

void TestServer::start() {
  listen_fd_ = bound_socket(port_, on_);
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw system_failure("listen");
  }
  // Started last: the socket is listening and port_ is set before the thread runs, so a client can
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // Makes a second call harmless, which happens for a TLS server: its own destructor and the base
  // destructor both call this.
  if (!acceptor_.joinable()) return;
  {
    // The flag and the list change under the lock that accept_loop() takes to register a
    // connection. A socket is thus either listed and shut down here, or its acceptor sees the flag
    // and closes it. The lock is released before the joins because serve() needs it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes every handler blocked in a read or a stall.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor polls without a timeout, so this byte is what wakes it.
  const char wake = 1;
  [[maybe_unused]] const auto written = ::write(stop_pipe_[1], &wake, 1);
  acceptor_.join();
  // No new threads after the acceptor ended.
  for (auto& thread : threads_) thread.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string TestServer::origin() const {
  return std::string(tls_context_ != nullptr ? "https" : "http") +
         (on_ == Loopback::V6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void TestServer::record(std::string head) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(head));
}

void TestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a connection that is waiting at the same
    // moment.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    // Listed before its thread exists, so stop() can unblock the connection from the very start.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  SSL* tls = nullptr;
  bool ready = true;
  if (tls_context_ != nullptr) {
    tls = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    // SSL_accept blocks on the client; stop() ends that wait too, by shutting the socket down.
    ready = tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1;
  }
  if (ready) {
    Connection connection(*this, fd, tls);
    try {
      handler_(connection);
    } catch (...) {
      // A handler's failure shows in the client's result.
    }
  }
  if (tls != nullptr) {
    // A TLS close notice only makes sense after a completed handshake.
    if (ready) SSL_shutdown(tls);
    SSL_free(tls);
  }
  // Unlisting and closing happen under one lock, otherwise stop() could shut down an unrelated
  // descriptor that had received the same number.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

// ------------------------------------------------------------- TlsTestServer

struct TlsTestServer::Context {
  SSL_CTX* ssl = nullptr;
  std::string pem;
  // Guards offered_protocols, which handshakes write on connection threads while the test may read
  // it.
  std::mutex mutex;
  std::string offered_protocols;
  ~Context() { SSL_CTX_free(ssl); }
};

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test server: ") + what);
}

}  // namespace

// The lambda runs at once and builds key, certificate and context before the delegated constructor
// starts the server. If a step fails, require() throws and the owning pointers release what exists
// so far.
TlsTestServer::TlsTestServer(Handler handler)
    : TlsTestServer(std::move(handler), [] {
        auto context = std::make_unique<Context>();
        std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
        require(key != nullptr, "key generation");
        std::unique_ptr<X509, X509Free> cert(X509_new());
        require(cert != nullptr, "certificate");
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Valid from one hour ago until 24 hours ahead, so a small clock difference does not
        // matter.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, and the certificate is signed with its own key
        // below: self-signed.
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        // A name and address that match, so only the missing trust can
        // make a client refuse it.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1");
        require(san != nullptr && X509_add_ext(cert.get(), san, -1) == 1, "extension");
        // X509_add_ext stored a copy, so the original is still ours to free.
        X509_EXTENSION_free(san);
        require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM");
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO
        // is freed.
        context->pem.assign(data, static_cast<std::size_t>(size));

        context->ssl = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to certificate and key, so the local owners may
        // release theirs on return.
        require(context->ssl != nullptr &&
                    SSL_CTX_use_certificate(context->ssl, cert.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(context->ssl, key.get()) == 1,
                "context");
        return context;
      }()) {}

TlsTestServer::TlsTestServer(Handler handler, const std::string& certificate_pem,
                             const std::string& key_pem)
    : TlsTestServer(std::move(handler), [&] {
        auto context = std::make_unique<Context>();
        context->pem = certificate_pem;
        std::unique_ptr<BIO, BioFree> certs(
            BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
        std::unique_ptr<BIO, BioFree> key_bio(
            BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        require(certs != nullptr && key_bio != nullptr, "PEM");
        // Reads the first certificate in the text only; any that follow are not presented,
        // although certificate_pem() returns the whole text.
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
        std::unique_ptr<EVP_PKEY, PkeyFree> key(
            PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
        require(cert != nullptr && key != nullptr, "certificate or key does not parse");
        context->ssl = SSL_CTX_new(TLS_server_method());
        require(context->ssl != nullptr &&
                    SSL_CTX_use_certificate(context->ssl, cert.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(context->ssl, key.get()) == 1,
                "context");
        return context;
      }()) {}

// The base constructor already starts accepting, so the callback is installed first, through the
// comma expression. Moving the pointer into context_ afterwards leaves the Context at the same
// address, which the callback and the running threads rely on.
TlsTestServer::TlsTestServer(Handler handler, std::unique_ptr<Context> context)
    : TestServer(std::move(handler), (install_alpn_recorder(*context), context->ssl)),
      context_(std::move(context)) {
  pem_ = context_->pem;
}

void TlsTestServer::install_alpn_recorder(Context& context) {
  // Records the client's list and selects nothing, so the connection
  // speaks HTTP/1.1 whatever was offered.
  SSL_CTX_set_alpn_select_cb(
      context.ssl,
      [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int size,
         void* arg) {
        std::string offered;
        // The list is a run of names, each preceded by a length byte. For 2 "h2" 8 "http/1.1" (12
        // bytes), at goes 0, 3, 12 and the result is "h2,http/1.1". The bound check stops at a
        // name that would run past the end.
        for (unsigned int at = 0; at < size && at + 1 + in[at] <= size; at += 1u + in[at]) {
          if (!offered.empty()) offered += ',';
          offered.append(reinterpret_cast<const char*>(in + at + 1), in[at]);
        }
        auto& recorded = *static_cast<Context*>(arg);
        std::lock_guard lock(recorded.mutex);
        recorded.offered_protocols = std::move(offered);
        return SSL_TLSEXT_ERR_NOACK;
      },
      &context);
}

std::string TlsTestServer::offered_protocols() const {
  std::lock_guard lock(context_->mutex);
  return context_->offered_protocols;
}

// Must stop here: context_ is destroyed before the base destructor runs, and connection threads
// may still be using it.
TlsTestServer::~TlsTestServer() { stop(); }

// -------------------------------------------------------------- RefusingPort

RefusingPort::RefusingPort() { fd_ = bound_socket(port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace drm::test
