#include "run.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "drm/base64.hpp"
#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "unpack.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"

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
  bool info = false;

  Cli() = default;
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;
  ~Cli() {
    if (key && !key->empty()) drm::cleanse(key->data(), key->size());
  }
};

// Parses the command line into `cli`. Returns an exit status when the
// invocation ends here (help, version, usage errors), nothing otherwise.
std::optional<int> parse(const std::vector<std::string>& args, Cli& cli, std::ostream& out,
                         std::ostream& err) {
  CLI::App app{"Inspect, decrypt and verify protected files.", "zorv-unpack"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("zorv-unpack ") + ZORV_VERSION,
                       "Print version");
  app.add_option("FILES", cli.files, "Protected files")->required()->type_name("FILE");
  auto* profile = app.add_option("-p,--profile", cli.profile,
                                 "Profile of the configuration file (default: \"default\")")
                      ->type_name("PROFILE");
  auto* key = app.add_option("--key", cli.key, "Content key in base64, instead of the key service")
                  ->type_name("BASE64");
  auto* app_id = app.add_option("--app-id", cli.app_id,
                                "Application identifier to verify with (overrides the profile's)")
                     ->type_name("ID");
  auto* out_dir = app.add_option("-o,--out-dir", cli.out_dir, "Directory for the decrypted files")
                      ->type_name("OUT_DIR");
  auto* force = app.add_flag("--force", cli.force, "Replace existing output files");
  app.add_flag("--info", cli.info, "Only check the headers and show the identifiers")
      ->excludes(profile, key, app_id, out_dir, force);

  if (args.size() <= 1) {
    err << app.help();
    return kExitUsage;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    return status == 0 ? kExitOk : kExitUsage;
  }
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
    out << file << std::flush;
    auto info = inspect_file(path_from_utf8(file));
    if (!info) {
      err << " ...Error: " << info.error().text() << '\n' << std::flush;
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

int run_unpack(Cli& cli, std::ostream& out, std::ostream& err,
               const drm::ClientSettings& client) {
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
    auto profile = load_profile(cli.profile);
    if (!profile) {
      err << "Error: " << profile.error() << '\n';
      return kExitFailed;
    }
    profile_app_id = profile->id;
    if (!keys) keys = std::make_unique<ServiceKey>(profile->id, profile->key, profile->env, client);
    wipe(profile->key);
  }

  UnpackOptions options;
  options.app_id = cli.app_id ? cli.app_id : profile_app_id;
  options.force = cli.force;

  std::optional<std::filesystem::path> out_dir;
  if (cli.out_dir) {
    if (auto made = create_dir_all(path_from_utf8(*cli.out_dir)); !made) {
      err << "Error: " << made.error().text() << '\n';
      return kExitFailed;
    }
    out_dir = path_from_utf8(*cli.out_dir);
  }

  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  for (const auto& file : cli.files) {
    // The path goes out first and alone: on a terminal the outcome, on
    // either stream, completes the same line.
    out << file << std::flush;
    // From UTF-8 explicitly: a narrow path on Windows is in the ANSI code page.
    const std::filesystem::path input = path_from_utf8(file);
    auto result = unpack_file(input, output_path(input, out_dir), *keys, options);
    if (!result) {
      ++failed;
      err << " ...Error: " << result.error().text() << '\n' << std::flush;
      continue;
    }
    ++done;
    out << (*result == Verification::Verified ? " ...Done (verified)"
                                              : " ...Done (not verified: no application id)")
        << '\n'
        << std::flush;
  }
  out << "\nCompleted: " << done << " / " << (done + failed) << "\n\n" << std::flush;
  return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const drm::ClientSettings& client) {
  Cli cli;
  if (auto status = parse(args, cli, out, err)) return *status;
  if (cli.info) return run_info(cli, out, err);
  return run_unpack(cli, out, err, client);
}

}  // namespace zorv::unpack
