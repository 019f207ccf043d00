// zorv-keyd's command line and the serve loop with its signal handling.
#include "cli.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "drm/crypto.hpp"
#include "server.hpp"
#include "service.hpp"
#include "store.hpp"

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
    "Usage: zorv-keyd serve [--listen <HOST:PORT>] [--db <FILE>]\n"
    "       zorv-keyd app add <ID> [--db <FILE>]\n"
    "       zorv-keyd app list [--db <FILE>]\n"
    "       zorv-keyd app remove <ID> [--db <FILE>]\n";

const char* const kCommands =
    "\n"
    "Commands:\n"
    "  serve                    Serve the key endpoint until SIGINT or SIGTERM\n"
    "  app add <ID>             Register an application; print its new API key once\n"
    "  app list                 Print the registered application ids\n"
    "  app remove <ID>          Remove an application and every content key issued to it\n"
    "\n"
    "Options:\n"
    "      --listen <HOST:PORT> Address to serve on (default: 127.0.0.1:9000)\n"
    "      --db <FILE>          Key store file (default: zorv-keyd.db)\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n"
    "\n";

const char* const kFooter = R"(Key endpoint (the "local" environment of zorv-pkg):
  GET http://HOST:PORT/local/cp/<application id>/drm/<identifier text>
  with the header X-API-KEY: <API key>. The first request for an identifier
  makes a random 16-byte content key; every later request gets the same key.

The key store is an SQLite file (default: zorv-keyd.db in the current
directory), created with mode 0600. API keys are kept only as SHA-256
digests. Removing an application also removes every content key issued to
it: files packaged under those keys cannot be decrypted any more.)";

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

int app_add(const std::string& db, const std::string& id, std::ostream& out, std::ostream& err) {
  if (auto problem = app_id_problem(id)) {
    say(err, *problem);
    return kExitUsage;
  }
  auto store = KeyStore::open(db, OpenMode::CreateIfMissing);
  if (!store) {
    say(err, store.error().message);
    return kExitFailure;
  }
  const std::optional<drm::SecretBytes> key = new_api_key();
  if (!key) {
    say(err, "no random bytes for a new API key");
    return kExitFailure;
  }
  const std::string_view key_text(reinterpret_cast<const char*>(key->bytes().data()),
                                  key->size());
  if (auto added = store->add_app(id, key_text); !added) {
    say(err, added.error().message);
    return kExitFailure;
  }
  // The key alone on standard output, so scripts can capture it.
  out << key_text << '\n' << std::flush;
  say(err, "added application '" + id + "'; its API key is printed only this once");
  return kExitOk;
}

int app_list(const std::string& db, std::ostream& out, std::ostream& err) {
  auto store = KeyStore::open(db, OpenMode::MustExist);
  if (!store) {
    say(err, store.error().message);
    return kExitFailure;
  }
  auto ids = store->list_apps();
  if (!ids) {
    say(err, ids.error().message);
    return kExitFailure;
  }
  for (const std::string& id : *ids) out << id << '\n';
  out << std::flush;
  return kExitOk;
}

int app_remove(const std::string& db, const std::string& id, std::ostream& out,
               std::ostream& err) {
  auto store = KeyStore::open(db, OpenMode::MustExist);
  if (!store) {
    say(err, store.error().message);
    return kExitFailure;
  }
  auto removed = store->remove_app(id);
  if (!removed) {
    say(err, removed.error().message);
    return kExitFailure;
  }
  out << "removed application '" << id << "' and its " << *removed
      << (*removed == 1 ? " content key" : " content keys") << '\n'
      << std::flush;
  return kExitOk;
}

int serve(const std::string& db, const std::string& listen, std::ostream& err) {
  auto address = parse_listen(listen);
  if (!address) {
    say(err, "--listen: " + address.error());
    return kExitUsage;
  }
  auto store = KeyStore::open(db, OpenMode::CreateIfMissing);
  if (!store) {
    say(err, store.error().message);
    return kExitFailure;
  }
  KeyService service(std::move(*store));

  // Serving threads write their lines whole, one at a time.
  std::mutex log_mutex;
  KeyServer server(service, [&](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(log_mutex);
    err.write(text.data(), static_cast<std::streamsize>(text.size()));
    err.flush();
  });

  // SIGINT and SIGTERM are blocked before any thread starts, so every
  // thread inherits the mask and only the watcher below receives them, by
  // sigwait(): no handler runs in the middle of someone else's work. They
  // stay blocked after serving ends; the process is about to exit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto port = server.bind(*address);
  if (!port) {
    say(err, port.error());
    return kExitFailure;
  }
  {
    std::lock_guard lock(log_mutex);
    say(err, "listening on " + listen_url(address->host, *port));
  }

  std::atomic<bool> serving_ended{false};
  std::atomic<int> received{0};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (!serving_ended) received = sig;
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

}  // namespace

int run_keyd(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // -h/--help anywhere before "--" shows the one help text.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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

  std::string db = kDefaultDb;
  const std::string db_help = "key store file (default: zorv-keyd.db in the current directory)";

  std::string listen = kDefaultListen;
  CLI::App* serve_cmd = app.add_subcommand("serve", "serve the key endpoint until SIGINT or SIGTERM");
  serve_cmd->add_option("--listen", listen, "HOST:PORT to listen on (default: 127.0.0.1:9000)");
  serve_cmd->add_option("--db", db, db_help);

  CLI::App* app_cmd = app.add_subcommand("app", "manage applications and their API keys");
  app_cmd->require_subcommand(1);
  std::string id;
  CLI::App* add_cmd = app_cmd->add_subcommand(
      "add", "register an application; prints its new API key (64 hex digits) once");
  add_cmd->add_option("ID", id, "application id, as in the profile's \"id\"")->required();
  add_cmd->add_option("--db", db, db_help);
  CLI::App* list_cmd = app_cmd->add_subcommand("list", "print the registered application ids");
  list_cmd->add_option("--db", db, db_help);
  CLI::App* remove_cmd = app_cmd->add_subcommand(
      "remove", "remove an application and every content key issued to it");
  remove_cmd->add_option("ID", id, "application id")->required();
  remove_cmd->add_option("--db", db, db_help);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;  // the version
  } catch (const CLI::ParseError& e) {
    err << "zorv-keyd: " << e.what() << '\n'
        << kUsage << "Try 'zorv-keyd --help' for more information.\n"
        << std::flush;
    return kExitUsage;
  }

  if (serve_cmd->parsed()) return serve(db, listen, err);
  if (add_cmd->parsed()) return app_add(db, id, out, err);
  if (list_cmd->parsed()) return app_list(db, out, err);
  if (remove_cmd->parsed()) return app_remove(db, id, out, err);
  return kExitUsage;  // require_subcommand makes this unreachable
}

}  // namespace zorv::keyd
