// The command line of zorv-pkg:
//
//   zorv-pkg [-p PROFILE] [-o OUT_DIR] [FILES]...
//
// Parsing never touches the process: it returns the parsed Cli, or what the
// process prints and its exit status for help, version and usage errors.
// A plain function; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zorv::pkg {

inline constexpr const char* kCommandName = "zorv-pkg";

struct Cli {
  std::vector<std::string> files;      // in command-line order, repeats kept
  std::optional<std::string> profile;  // -p, --profile
  std::optional<std::string> out_dir;  // -o, --out-dir
};

// Help, version or a usage error: the text to print, where, and the status.
struct CliExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// Parses the process's arguments; args[0] is the program's path, whose file
// name is the name shown in usage lines. Returns Cli, or CliExit for:
// -h/--help (help on stdout, 0), -V/--version ("zorv-pkg 0.1.2\n", the
// project's version, on stdout, 0), no arguments at all (help on stderr,
// 2), and usage errors (message and usage line on stderr, 2): an unknown
// option, an option without its value, an option given twice, an argument
// that is not valid UTF-8.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace zorv::pkg
