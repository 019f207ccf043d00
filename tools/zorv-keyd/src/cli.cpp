// zorv-keyd's command line and the serve loop with its signal handling.
#include "zorv/keyd/cli.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drm/base64.hpp"
#include "drm/crypto.hpp"
#include "zorv/keyd/server.hpp"
#include "zorv/keyd/service.hpp"
#include "zorv/keyd/store.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/startup.hpp"
#include "zorv/utf8.hpp"

#ifndef ZORV_VERSION
#define ZORV_VERSION "unknown"
#endif

namespace zorv::keyd {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// 32 random bytes as 64 lower-case hex digits: safe in an HTTP header, an
// INI file and a shell word alike.
constexpr std::size_t kApiKeyBytes = 32;

// Help and usage texts are our own, in the style of zorv-pkg's and
// zorv-unpack's (one usage line per command, one line per option), rather
// than CLI11's generated ones, which differ per subcommand.
const char* const kUsage =
    "Usage: zorv-keyd serve [--listen <HOST:PORT>] [--db <FILE>] [--tls-cert <FILE> --tls-key <FILE>]\n"
    "       zorv-keyd app add <ID> [--db <FILE>]\n"
    "       zorv-keyd app list [--db <FILE>]\n"
    "       zorv-keyd app rotate-key <ID> [--db <FILE>]\n"
    "       zorv-keyd app remove <ID> [-y|--yes] [--db <FILE>]\n"
    "       zorv-keyd key show <APP> <IDENTIFIER> [--db <FILE>]\n"
    "       zorv-keyd backup <FILE> [--db <FILE>]\n"
    "       zorv-keyd restore <FILE> [--db <FILE>]\n";

const char* const kCommands =
    "\n"
    "Commands:\n"
    "  serve                    Serve the key endpoint until SIGINT or SIGTERM (the store must exist)\n"
    "  app add <ID>             Register an application; print its new API key once\n"
    "  app list                 Print the registered application ids\n"
    "  app rotate-key <ID>      Give an application a new API key, printed once; its content keys stay\n"
    "  app remove <ID>          Remove an application and every content key issued to it\n"
    "  key show <APP> <IDENTIFIER>\n"
    "                           Print the content key issued for an identifier, in base64\n"
    "  backup <FILE>            Copy the key store to FILE (mode 0600), also while serve runs\n"
    "  restore <FILE>           Make the key store from the backup FILE where there is none\n"
    "\n"
    "Options:\n"
    "      --listen <HOST:PORT> Address to serve on (default: 127.0.0.1:9000)\n"
    "      --db <FILE>          Key store file (default: $XDG_DATA_HOME/zorv-keyd/keys.db)\n"
    "      --tls-cert <FILE>    Serve HTTPS with this certificate chain (PEM); needs --tls-key\n"
    "      --tls-key <FILE>     The certificate's private key (PEM, unencrypted)\n"
    "  -y, --yes                app remove: do not ask for confirmation\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n"
    "\n";

const char* const kFooter = R"(Key endpoint (the "local" environment of zorv-pkg):
  GET http://HOST:PORT/local/cp/<application id>/drm/<identifier text>
  with the header X-API-KEY: <API key>. The first request for an identifier
  makes a random 16-byte content key; every later request gets the same key.

The key store is an SQLite file (default: $XDG_DATA_HOME/zorv-keyd/keys.db,
else ~/.local/share/zorv-keyd/keys.db), mode 0600. API keys are kept only as
SHA-256 digests. Removing an application also removes every content key
issued to it: files packaged under those keys cannot be decrypted any more.
Likewise, a lost store loses every content key in it: back it up with
'zorv-keyd backup FILE', which takes a consistent copy while the service runs.)";

// One line on standard error, prefixed with the program name.
void say(std::ostream& err, const std::string& message) {
  err << "zorv-keyd: " << message << '\n' << std::flush;
}

// A new API key, or nothing when the random generator fails. Wiped when the
// caller releases it.
std::optional<drm::SecretBytes> new_api_key() {
  std::array<std::uint8_t, kApiKeyBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> text;
  text.reserve(random.size() * 2);
  for (const std::uint8_t b : random) {
    text.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kHex[b & 0x0F]));
  }
  drm::cleanse(random.data(), random.size());
  return drm::SecretBytes(std::move(text));
}

// Where the key store is: the --db file, or the default location.
struct StorePath {
  std::filesystem::path path;
  bool is_default = false;
};

std::expected<StorePath, std::string> store_path(const std::string& db) {
  if (!db.empty()) return StorePath{db, false};
  auto path = default_store_path();
  if (!path) return std::unexpected(path.error());
  return StorePath{*path, true};
}

// The command that creates the store at `where`, for messages that show it
// in single quotes. The path goes in double quotes, which nest there, with
// the characters that are special inside them escaped, so the command can be
// pasted into a shell as it reads; then escaped for the terminal, as the
// other tools show every text from outside.
std::string create_hint(const StorePath& where) {
  std::string hint = "zorv-keyd app add ID";
  if (!where.is_default) {
    std::string word;
    for (const char c : where.path.string()) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') word += '\\';
      word += c;
    }
    hint += " --db \"" + escape_for_terminal(word) + "\"";
  }
  return hint;
}

// Opens the store and reports what opening changed (a narrowed mode).
std::optional<KeyStore> open_store(const StorePath& where, OpenMode mode, std::ostream& err) {
  auto store = KeyStore::open(where.path, mode);
  if (!store) {
    say(err, store.error().message);
    return std::nullopt;
  }
  for (const std::string& notice : store->notices()) say(err, notice);
  return std::move(*store);
}

// The store named by --db (or the default one), which must exist already;
// nothing when it cannot be opened (the reason is said on `err`).
std::optional<KeyStore> open_existing_store(const std::string& db, std::ostream& err) {
  auto where = store_path(db);
  if (!where) {
    say(err, where.error());
    return std::nullopt;
  }
  return open_store(*where, OpenMode::MustExist, err);
}

std::string_view text_of(const drm::SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

// The default store's folder, made private to the user when it is made: it
// holds the content keys. False when it cannot be made (said on `err`).
bool make_store_folder(const StorePath& where, std::ostream& err) {
  if (!where.is_default) return true;
  const std::filesystem::path folder = where.path.parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  if (ec) {
    say(err, "cannot create '" + folder.string() + "': " + ec.message());
    return false;
  }
  return true;
}

std::string counts_text(const StoreCounts& counts) {
  return std::to_string(counts.apps) + (counts.apps == 1 ? " application, " : " applications, ") +
         std::to_string(counts.content_keys) +
         (counts.content_keys == 1 ? " content key" : " content keys");
}

int backup(const std::string& db, const std::string& file, std::ostream& err) {
  auto store = open_existing_store(db, err);
  if (!store) return kExitFailure;
  install_interrupt_handlers(false);
  auto copied = store->backup(file);
  if (!copied) {
    say(err, copied.error().message);
    return kExitFailure;
  }
  say(err, "backed up the key store to '" + file + "': " + counts_text(*copied));
  return kExitOk;
}

int restore(const std::string& db, const std::string& file, std::ostream& err) {
  auto where = store_path(db);
  if (!where) {
    say(err, where.error());
    return kExitFailure;
  }
  if (!make_store_folder(*where, err)) return kExitFailure;
  install_interrupt_handlers(false);
  auto restored = KeyStore::restore(file, where->path);
  if (!restored) {
    say(err, restored.error().message);
    return kExitFailure;
  }
  say(err, "restored the key store '" + where->path.string() + "' from '" + file +
               "': " + counts_text(*restored));
  return kExitOk;
}

int app_add(const std::string& db, const std::string& id, std::ostream& out, std::ostream& err) {
  if (auto problem = app_id_problem(id)) {
    say(err, *problem);
    return kExitUsage;
  }
  auto where = store_path(db);
  if (!where) {
    say(err, where.error());
    return kExitFailure;
  }
  if (!make_store_folder(*where, err)) return kExitFailure;
  auto store = open_store(*where, OpenMode::CreateIfMissing, err);
  if (!store) return kExitFailure;
  const std::optional<drm::SecretBytes> key = new_api_key();
  if (!key) {
    say(err, "no random bytes for a new API key");
    return kExitFailure;
  }
  if (auto added = store->add_app(id, text_of(*key)); !added) {
    say(err, added.error().message);
    return kExitFailure;
  }
  // The key alone on standard output, so scripts can capture it.
  out << text_of(*key) << '\n' << std::flush;
  say(err, "added application '" + id + "' to '" + where->path.string() +
               "'; its API key is printed only this once");
  return kExitOk;
}

int app_list(const std::string& db, std::ostream& out, std::ostream& err) {
  auto store = open_existing_store(db, err);
  if (!store) return kExitFailure;
  auto ids = store->list_apps();
  if (!ids) {
    say(err, ids.error().message);
    return kExitFailure;
  }
  for (const std::string& id : *ids) out << id << '\n';
  out << std::flush;
  return kExitOk;
}

int app_rotate_key(const std::string& db, const std::string& id, std::ostream& out,
                   std::ostream& err) {
  auto store = open_existing_store(db, err);
  if (!store) return kExitFailure;
  const std::optional<drm::SecretBytes> key = new_api_key();
  if (!key) {
    say(err, "no random bytes for a new API key");
    return kExitFailure;
  }
  if (auto changed = store->set_api_key(id, text_of(*key)); !changed) {
    say(err, changed.error().message);
    return kExitFailure;
  }
  out << text_of(*key) << '\n' << std::flush;
  say(err, "new API key for application '" + id +
               "', printed only this once; the old key no longer works, the content keys stay");
  return kExitOk;
}

int app_remove(const std::string& db, const std::string& id, bool yes, std::istream& in,
               std::ostream& err) {
  auto store = open_existing_store(db, err);
  if (!store) return kExitFailure;
  if (!yes) {
    if (::isatty(STDIN_FILENO) == 0) {
      say(err, "app remove: add --yes to remove '" + id +
                   "' (standard input is not a terminal to ask on)");
      return kExitUsage;
    }
    auto count = store->count_content_keys(id);
    if (!count) {
      say(err, count.error().message);
      return kExitFailure;
    }
    err << "zorv-keyd: remove application '" << id << "' and its " << *count
        << (*count == 1 ? " content key" : " content keys")
        << "? Files packaged under them can no longer be decrypted. [y/N] " << std::flush;
    std::string answer;
    std::getline(in, answer);
    if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES") {
      say(err, "not removed");
      return kExitFailure;
    }
  }
  auto removed = store->remove_app(id);
  if (!removed) {
    say(err, removed.error().message);
    return kExitFailure;
  }
  say(err, "removed application '" + id + "' and its " + std::to_string(*removed) +
               (*removed == 1 ? " content key" : " content keys"));
  return kExitOk;
}

int key_show(const std::string& db, const std::string& app, const std::string& id,
             std::ostream& out, std::ostream& err) {
  auto store = open_existing_store(db, err);
  if (!store) return kExitFailure;
  auto key = store->find_content_key(app, id);
  if (!key) {
    say(err, key.error().message);
    return kExitFailure;
  }
  if (!*key) {
    say(err, "no content key for identifier '" + id + "' of application '" + app +
                 "' (one is made at the first key request)");
    return kExitFailure;
  }
  std::string encoded = drm::encode_base64((*key)->bytes());
  encoded.push_back('\n');
  out << encoded << std::flush;
  drm::cleanse(encoded.data(), encoded.size());
  return kExitOk;
}

// A certificate chain or a key is a few KiB; this leaves room for long
// chains and refuses what is surely not one.
constexpr std::size_t kMaxTlsFileSize = 1024 * 1024;

// The whole of a TLS certificate or key file, or a message naming it. Only
// a regular file of at most kMaxTlsFileSize is read: /dev/zero would be
// read without end, and a FIFO would hold the start until someone wrote
// to it. The file is looked at before it is opened, opened without
// waiting, looked at again, and read no further than the limit.
std::expected<std::vector<std::uint8_t>, std::string> read_tls_file(const std::string& path,
                                                                    std::string_view what) {
  const std::string named = std::string(what) + " '" + path + "'";
  auto check = [&](const struct stat& st) -> std::optional<std::string> {
    if (!S_ISREG(st.st_mode)) return named + " is " + kind_of(st.st_mode) + ", not a file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTlsFileSize) {
      return named + " is larger than 1 MiB, too large for a certificate or key";
    }
    return std::nullopt;
  };
  auto failed = [&](int code) {
    return std::unexpected("cannot read " + named + ": " + std::strerror(code));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (auto problem = check(st)) return std::unexpected(*problem);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (auto problem = check(st)) return std::unexpected(*problem);
  std::vector<std::uint8_t> bytes(kMaxTlsFileSize + 1);
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxTlsFileSize) {
    return std::unexpected(named + " is larger than 1 MiB, too large for a certificate or key");
  }
  bytes.resize(size);
  return bytes;
}

struct ServeOptions {
  std::string db;
  std::string listen = kDefaultListen;
  std::string tls_cert;
  std::string tls_key;
};

// The TLS credentials of --tls-cert and --tls-key, none without them, or
// the exit status when they cannot be read.
std::expected<std::optional<TlsCredentials>, int> read_tls(const ServeOptions& options,
                                                          std::ostream& err) {
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    say(err, "--tls-cert and --tls-key go together");
    return std::unexpected(kExitUsage);
  }
  if (options.tls_cert.empty()) return std::optional<TlsCredentials>{};
  auto cert = read_tls_file(options.tls_cert, "TLS certificate");
  if (!cert) {
    say(err, cert.error());
    return std::unexpected(kExitFailure);
  }
  auto key = read_tls_file(options.tls_key, "TLS key");
  if (!key) {
    say(err, key.error());
    return std::unexpected(kExitFailure);
  }
  return TlsCredentials{std::string(cert->begin(), cert->end()), drm::SecretBytes(std::move(*key))};
}

// A connection to the existing store per serving thread, so that requests
// on different threads read side by side instead of queueing for one
// connection; nothing when the store is missing or cannot be opened (said
// on `err`).
std::optional<std::vector<KeyStore>> open_serving_stores(const StorePath& where,
                                                         std::size_t count, std::ostream& err) {
  // A new, empty store would answer 401 to everything: a typo in --db, or
  // the wrong folder, must not look like a working service.
  std::error_code ec;
  if (!std::filesystem::exists(where.path, ec)) {
    say(err, "no key store at '" + escape_for_terminal(where.path.string()) +
                 "'; create one with '" + create_hint(where) + "'");
    return std::nullopt;
  }
  auto store = open_store(where, OpenMode::MustExist, err);
  if (!store) return std::nullopt;
  std::vector<KeyStore> stores;
  stores.push_back(std::move(*store));
  while (stores.size() < count) {
    auto more = KeyStore::open(where.path, OpenMode::MustExist);
    if (!more) {
      say(err, more.error().message);
      return std::nullopt;
    }
    stores.push_back(std::move(*more));
  }
  return stores;
}

// Binds `server` to `address` and serves until SIGINT or SIGTERM, or until
// serving fails; the exit status. `log_mutex` keeps these lines whole
// beside the serving threads' own.
int serve_until_signalled(KeyServer& server, const ListenAddress& address, bool use_tls,
                          std::mutex& log_mutex, std::ostream& err) {
  // SIGINT and SIGTERM are blocked before any thread starts, so every
  // thread inherits the mask and only the watcher below receives them, by
  // sigwait(): no handler runs in the middle of someone else's work. They
  // stay blocked after serving ends; the process is about to exit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto port = server.bind(address);
  if (!port) {
    say(err, port.error());
    return kExitFailure;
  }
  {
    std::lock_guard lock(log_mutex);
    say(err, "listening on " + listen_url(address.host, *port, use_tls));
  }

  std::atomic<bool> serving_ended{false};
  std::atomic<int> received{0};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (!serving_ended) {
      received = sig;
      std::lock_guard lock(log_mutex);
      say(err, std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    }
    server.stop();
  });

  const bool ok = server.run();
  serving_ended = true;
  if (received == 0) {
    // Serving ended by itself: wake the watcher with a signal aimed at it
    // alone (it is blocked there, so sigwait takes it).
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  watcher.join();

  std::lock_guard lock(log_mutex);
  if (received != 0) {
    say(err, std::string("stopped (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    return kExitOk;
  }
  say(err, ok ? "stopped" : "serving failed");
  return ok ? kExitOk : kExitFailure;
}

int serve(const ServeOptions& options, std::ostream& err) {
  auto address = parse_listen(options.listen);
  if (!address) {
    say(err, "--listen: " + address.error());
    return kExitUsage;
  }
  auto tls = read_tls(options, err);
  if (!tls) return tls.error();
  const bool use_tls = tls->has_value();

  auto where = store_path(options.db);
  if (!where) {
    say(err, where.error());
    return kExitFailure;
  }
  const ServerLimits limits;
  auto stores = open_serving_stores(*where, limits.threads, err);
  if (!stores) return kExitFailure;
  KeyService service(std::move(*stores));

  // Serving threads write their lines whole, one at a time.
  std::mutex log_mutex;
  KeyServer server(
      service,
      [&](std::string_view line) {
        std::string text = "zorv-keyd: ";
        text.append(line).push_back('\n');
        std::lock_guard lock(log_mutex);
        err.write(text.data(), static_cast<std::streamsize>(text.size()));
        err.flush();
      },
      limits, std::move(*tls));
  return serve_until_signalled(server, *address, use_tls, log_mutex, err);
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_store_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return std::unexpected(std::string(
          "no default key store location: neither XDG_DATA_HOME nor HOME is an absolute "
          "path; give --db FILE"));
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "zorv-keyd" / "keys.db";
}

int run_keyd(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
  // -h/--help anywhere before "--" shows the one help text.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      out << "A local key service for zorv-pkg (development, demos, tests).\n\n"
          << kUsage << kCommands << kFooter << '\n'
          << std::flush;
      return kExitOk;
    }
  }

  CLI::App app{"", "zorv-keyd"};
  app.set_help_flag();
  app.set_version_flag("-V,--version", std::string("zorv-keyd ") + ZORV_VERSION);
  app.require_subcommand(1);

  std::string db;  // empty: the default store
  const std::string db_help =
      "key store file (default: $XDG_DATA_HOME/zorv-keyd/keys.db, else "
      "~/.local/share/zorv-keyd/keys.db)";

  ServeOptions serve_options;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve", "serve the key endpoint until SIGINT or SIGTERM (the store must exist)");
  serve_cmd->add_option("--listen", serve_options.listen,
                        "HOST:PORT to listen on (default: 127.0.0.1:9000)");
  serve_cmd->add_option("--db", serve_options.db, db_help);
  serve_cmd->add_option("--tls-cert", serve_options.tls_cert,
                        "serve HTTPS with this certificate chain (PEM); needs --tls-key");
  serve_cmd->add_option("--tls-key", serve_options.tls_key,
                        "the certificate's private key (PEM, unencrypted)");

  CLI::App* app_cmd = app.add_subcommand("app", "manage applications and their API keys");
  app_cmd->require_subcommand(1);
  std::string id;
  CLI::App* add_cmd = app_cmd->add_subcommand(
      "add", "register an application; prints its new API key (64 hex digits) once");
  add_cmd->add_option("ID", id, "application id, as in the profile's \"id\"")->required();
  add_cmd->add_option("--db", db, db_help);
  CLI::App* list_cmd = app_cmd->add_subcommand("list", "print the registered application ids");
  list_cmd->add_option("--db", db, db_help);
  CLI::App* rotate_cmd = app_cmd->add_subcommand(
      "rotate-key", "give an application a new API key, printed once; its content keys stay");
  rotate_cmd->add_option("ID", id, "application id")->required();
  rotate_cmd->add_option("--db", db, db_help);
  bool yes = false;
  CLI::App* remove_cmd = app_cmd->add_subcommand(
      "remove", "remove an application and every content key issued to it");
  remove_cmd->add_option("ID", id, "application id")->required();
  remove_cmd->add_option("--db", db, db_help);
  remove_cmd->add_flag("-y,--yes", yes, "do not ask for confirmation");

  CLI::App* key_cmd = app.add_subcommand("key", "look at issued content keys");
  key_cmd->require_subcommand(1);
  std::string identifier;
  CLI::App* show_cmd = key_cmd->add_subcommand(
      "show", "print the content key issued for an identifier, in base64 (for zorv-unpack --key)");
  show_cmd->add_option("APP", id, "application id")->required();
  show_cmd->add_option("IDENTIFIER", identifier, "identifier text, as in the key request")
      ->required();
  show_cmd->add_option("--db", db, db_help);

  std::string file;
  CLI::App* backup_cmd = app.add_subcommand(
      "backup", "copy the key store to FILE (mode 0600), also while serve runs");
  backup_cmd->add_option("FILE", file, "the backup file, replaced when it exists")->required();
  backup_cmd->add_option("--db", db, db_help);
  CLI::App* restore_cmd = app.add_subcommand(
      "restore", "make the key store from the backup FILE where there is none");
  restore_cmd->add_option("FILE", file, "a backup made by zorv-keyd backup")->required();
  restore_cmd->add_option("--db", db, db_help);

  try {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) argv.push_back(arg.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success& e) {
    return app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;  // the version
  } catch (const CLI::ParseError& e) {
    return cli_usage_error(err, ToolUsage{"zorv-keyd", kUsage}, app, e);
  }

  if (serve_cmd->parsed()) return serve(serve_options, err);
  if (add_cmd->parsed()) return app_add(db, id, out, err);
  if (list_cmd->parsed()) return app_list(db, out, err);
  if (rotate_cmd->parsed()) return app_rotate_key(db, id, out, err);
  if (remove_cmd->parsed()) return app_remove(db, id, yes, in, err);
  if (show_cmd->parsed()) return key_show(db, id, identifier, out, err);
  if (backup_cmd->parsed()) return backup(db, file, err);
  if (restore_cmd->parsed()) return restore(db, file, err);
  return kExitUsage;  // require_subcommand makes this unreachable
}

}  // namespace zorv::keyd
