#include "zorv/unpack/run.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "drm/base64.hpp"
#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/header.hpp"
#include "zorv/unpack/unpack.hpp"
#include "zorv/output_file.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"
#include "zorv/startup.hpp"
#include "zorv/utf8.hpp"

#ifndef ZORV_VERSION
#error "ZORV_VERSION must be defined by the build"
#endif

namespace zorv::unpack {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Cli {
  std::vector<std::string> files;
  std::optional<std::string> profile;
  std::optional<std::string> key;  // base64 of the content key: a secret
  std::optional<std::string> app_id;
  std::optional<std::string> out_dir;
  bool force = false;
  bool no_verify = false;
  bool info = false;
  bool json = false;

  Cli() = default;
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;
  ~Cli() {
    if (key && !key->empty()) drm::cleanse(key->data(), key->size());
  }
};

constexpr const char* kUsage =
    "Usage: zorv-unpack [OPTIONS] FILES...\n"
    "       zorv-unpack --info [--json] FILES...\n";

constexpr const char* kOptions =
    "\n"
    "Options:\n"
    "  -p, --profile <PROFILE>  Profile of the configuration file (default: default)\n"
    "      --key <BASE64>       Content key in base64, instead of the key service\n"
    "      --app-id <ID>        Application id to verify with, instead of the profile's\n"
    "  -o, --out-dir <OUT_DIR>  Directory for the decrypted files\n"
    "      --force              Replace existing output files\n"
    "      --no-verify          Write outputs that cannot be checked against their identifiers\n"
    "      --info               Only check the headers and show the identifiers\n"
    "      --json               With --info: one JSON object per file and line\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n";

std::string help_text() {
  return std::string("Inspect, decrypt and verify protected files.\n\n") + kUsage + kOptions;
}

constexpr ToolUsage kTool{"zorv-unpack", kUsage};

// Parses the command line into `cli`. Returns an exit status when the
// invocation ends here (help, version, usage errors), nothing otherwise.
// CLI11 parses; the help and usage texts are our own, in the style of
// zorv-pkg's, rather than CLI11's generated ones.
std::optional<int> parse(const std::vector<std::string>& args, Cli& cli, std::ostream& out,
                         std::ostream& err) {
  if (args.size() <= 1) {
    err << help_text() << std::flush;
    return kExitUsage;
  }
  CLI::App app{"", "zorv-unpack"};
  app.set_help_flag();
  bool help = false;
  bool version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("-V,--version", version);
  app.add_option("FILES", cli.files);
  auto* profile = app.add_option("-p,--profile", cli.profile);
  auto* key = app.add_option("--key", cli.key);
  auto* app_id = app.add_option("--app-id", cli.app_id);
  auto* out_dir = app.add_option("-o,--out-dir", cli.out_dir);
  auto* force = app.add_flag("--force", cli.force);
  auto* no_verify = app.add_flag("--no-verify", cli.no_verify);
  auto* info =
      app.add_flag("--info", cli.info)->excludes(profile, key, app_id, out_dir, force, no_verify);
  app.add_flag("--json", cli.json)->needs(info);

  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return cli_usage_error(err, kTool, app, e);
  }
  if (help) {
    out << help_text() << std::flush;
    return kExitOk;
  }
  if (version) {
    out << "zorv-unpack " << ZORV_VERSION << '\n' << std::flush;
    return kExitOk;
  }
  if (cli.files.empty()) return usage_error(err, kTool, "no FILES given");
  return std::nullopt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

int run_info(const Cli& cli, std::ostream& out, std::ostream& err) {
  bool any_failed = false;
  for (const auto& file : cli.files) {
    if (cli.json) {
      // One object per line, everything on standard output, so that a
      // script reads one stream; a bad header is a value, not an error.
      // A path that is not UTF-8 has its bad bytes replaced (JSON text
      // must be UTF-8).
      auto info = inspect_file(path_from_utf8(file));
      nlohmann::json record{{"path", file}};
      if (info) {
        record["header_valid"] = true;
        record["identifier_hex"] = hex(info->content_id.bytes());
        record["identifier_text"] = info->content_id.text();
        record["payload_length"] = info->payload_size;
      } else {
        record["header_valid"] = false;
        record["error"] = info.error().text();
        any_failed = true;
      }
      out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
          << std::flush;
      continue;
    }
    out << escape_for_terminal(file) << std::flush;
    auto info = inspect_file(path_from_utf8(file));
    if (!info) {
      err << " ...Error: " << escape_for_terminal(info.error().text()) << '\n' << std::flush;
      any_failed = true;
      continue;
    }
    out << '\n'
        << "  identifier (hex):  " << hex(info->content_id.bytes()) << '\n'
        << "  identifier (text): " << info->content_id.text() << '\n'
        << "  payload:           " << info->payload_size << " bytes\n"
        << std::flush;
  }
  return any_failed ? kExitFailed : kExitOk;
}

void wipe(std::string& secret) {
  if (!secret.empty()) drm::cleanse(secret.data(), secret.size());
}

// The payload's length, for the progress of decrypting; 0 when unknown.
std::uint64_t payload_size(const std::string& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_from_utf8(file), ec);
  return !ec && size > drm::kHeaderSize ? size - drm::kHeaderSize : 0;
}

int run_unpack(Cli& cli, std::ostream& out, std::ostream& err,
               const drm::ClientSettings& client, const Console& console) {
  // The key comes from --key or from the key service. With --key no
  // profile is needed; one named with -p still supplies the application
  // identifier for verification (unless --app-id gives it).
  std::unique_ptr<KeySource> keys;
  std::optional<std::string> profile_app_id;
  if (cli.key) {
    auto bytes = drm::decode_base64(*cli.key);
    if (!bytes) {
      err << "Error: --key is not a content key in base64 (standard alphabet, \"=\" padding)\n";
      return kExitUsage;
    }
    keys = std::make_unique<FixedKey>(std::move(*bytes));
  }
  if (!cli.key || cli.profile) {
    auto profile = find_profile(cli.profile);
    if (!profile) {
      err << "Error: " << escape_for_terminal(profile.error().explained()) << '\n';
      return kExitFailed;
    }
    profile_app_id = profile->id;
    if (!keys) keys = std::make_unique<ServiceKey>(profile->id, profile->key, profile->env, client);
    wipe(profile->key);
  }

  UnpackOptions options;
  options.app_id = cli.app_id ? cli.app_id : profile_app_id;
  options.force = cli.force;
  options.verify = !cli.no_verify;
  if (options.verify && !options.app_id) {
    // Output that nobody checked must not pass for a good copy by default.
    err << "Error: no application id to verify the output with: give --app-id or -p PROFILE, "
           "or --no-verify to write it unverified\n";
    return kExitUsage;
  }

  std::optional<std::filesystem::path> out_dir;
  if (cli.out_dir) {
    if (auto made = create_dir_all(path_from_utf8(*cli.out_dir)); !made) {
      err << "Error: " << escape_for_terminal(made.error().text()) << '\n';
      return kExitFailed;
    }
    out_dir = path_from_utf8(*cli.out_dir);
  }

  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  ProgressLine::Position position{0, cli.files.size()};
  for (const auto& file : cli.files) {
    // The path goes out first and alone: on a terminal the outcome, on
    // either stream, completes the same line. Names and error texts come
    // from outside: escaped, so none can forge or erase a line.
    const std::string shown = escape_for_terminal(file);
    out << shown << std::flush;
    // From UTF-8 explicitly: a narrow path on Windows is in the ANSI code page.
    const std::filesystem::path input = path_from_utf8(file);
    ++position.index;
    std::expected<Verification, drm::IoError> result;
    {
      std::optional<ProgressLine> line;
      drm::ProgressFn progress;
      std::function<void()> lock_waiting;
      if (console.shows_progress()) {
        line.emplace(out, shown, console.columns ? console.columns() : 0u, position,
                     std::chrono::steady_clock::now, console.fd);
        progress = [&line, size = payload_size(file)](std::uint64_t decrypted) {
          line->pass("decrypting", size);
          line->update(decrypted);
        };
        lock_waiting = [&line] { line->waiting(kLockWaitingText); };
      }
      result = unpack_file(input, output_path(input, out_dir), *keys, options, progress,
                           std::move(lock_waiting));
    }  // the progress text is erased here, before the outcome
    if (!result) {
      ++failed;
      err << " ...Error: " << escape_for_terminal(result.error().text_with_reason()) << '\n'
          << std::flush;
      continue;
    }
    ++done;
    out << (*result == Verification::Verified ? " ...Done (verified)" : " ...Done (not verified)")
        << '\n'
        << std::flush;
  }
  out << "\nCompleted: " << done << " / " << (done + failed) << "\n\n" << std::flush;
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const drm::ClientSettings& client, const Console& console) {
  Cli cli;
  if (auto status = parse(args, cli, out, err)) return *status;
  if (cli.info) return run_info(cli, out, err);
  return run_unpack(cli, out, err, client, console);
}

}  // namespace zorv::unpack
