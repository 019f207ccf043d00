// A parser of our own rather than CLI11 (Debian's 2.1.2), because CLI11
// cannot be configured to read this command line as we need it:
// - "--out-dir=" (an empty value after "=") makes CLI11 take the NEXT word as
//   the value, so `zorv-pkg --out-dir= a.mp4` would use the input as the
//   output directory; an empty output directory is meaningful here;
// - an option's value is taken even when it is another option: `-p -o x`
//   sets the profile "-o" and makes "x" a file, where a missing value must
//   be a usage error;
// - it has no check for arguments that are not valid UTF-8.
// Fixing those needs a pass over the words that knows the whole grammar,
// which is most of a parser; this one is that pass and nothing more.
//
// Grammar: words up to "--" are options or files, everything after "--" is
// a file. "-" alone is a file. "--name=value", "--name value", "-xvalue",
// "-x=value" and "-x value" give an option its value; short flags may be
// grouped ("-hV"). Help and version act where they are met, left to right,
// as does the first usage error.
#include "zorv/pkg/cli.hpp"

#include <string_view>

#include "zorv/utf8.hpp"

// The project's version from CMake; the printed text is fixed ("zorv-pkg
// 0.1.2"), so the project version stays 0.1.2.
#ifndef ZORV_VERSION
#error "ZORV_VERSION must be defined by the build"
#endif

namespace zorv::pkg {
namespace {

struct ValueOption {
  char short_name;
  std::string_view long_name;
  std::string_view value_name;
};

constexpr ValueOption kProfile{'p', "profile", "PROFILE"};
constexpr ValueOption kOutDir{'o', "out-dir", "OUT_DIR"};

// The file name of the program's path: its last component.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return kCommandName;
  std::string_view path = args[0];
#ifdef _WIN32
  const auto slash = path.find_last_of("/\\");
#else
  const auto slash = path.find_last_of('/');
#endif
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Shown in usage and help lines: a name with control characters in it
  // must not drive the terminal.
  return path.empty() ? std::string(kCommandName) : escape_for_terminal(utf8_lossy(path));
}

std::string usage_line(const std::string& program) {
  return "Usage: " + program + " [OPTIONS] [FILES]...\n";
}

std::string help_text(const std::string& program) {
  return usage_line(program) +
         "\n"
         "Arguments:\n"
         "  [FILES]...\n"
         "\n"
         "Options:\n"
         "  -p, --profile <PROFILE>\n"
         "  -o, --out-dir <OUT_DIR>\n"
         "  -h, --help               Print help\n"
         "  -V, --version            Print version\n";
}

std::string option_label(const ValueOption& option) {
  return "'-" + std::string(1, option.short_name) + ", --" + std::string(option.long_name) +
         " <" + std::string(option.value_name) + ">'";
}

// A word that would be read as an option, so it cannot be a value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args)
      : args_(args), program_(program_name(args)) {}

  std::expected<Cli, CliExit> parse() {
    if (args_.size() <= 1) return std::unexpected(CliExit{2, true, help_text(program_)});
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (!is_valid_utf8(args_[i])) {
        return std::unexpected(usage_error("argument '" + utf8_lossy(args_[i]) + "' is not valid UTF-8"));
      }
    }

    bool options_ended = false;
    for (next_ = 1; next_ < args_.size();) {
      const std::string& word = args_[next_++];
      if (options_ended || word == "-" || word.empty() || word[0] != '-') {
        cli_.files.push_back(word);
      } else if (word == "--") {
        options_ended = true;
      } else if (word.starts_with("--")) {
        if (auto exit = long_option(std::string_view(word).substr(2), word)) {
          return std::unexpected(std::move(*exit));
        }
      } else if (auto exit = short_options(std::string_view(word).substr(1))) {
        return std::unexpected(std::move(*exit));
      }
    }
    return std::move(cli_);
  }

 private:
  // `message` may quote an argument (an unknown option): shown escaped.
  CliExit usage_error(const std::string& message) const {
    return CliExit{2, true,
                   program_ + ": " + escape_for_terminal(message) + "\n" + usage_line(program_) +
                       "Try '" + program_ + " --help' for more information.\n"};
  }

  std::optional<CliExit> flag(char name) const {
    if (name == 'h') return CliExit{0, false, help_text(program_)};
    return CliExit{0, false, std::string(kCommandName) + " " + ZORV_VERSION + "\n"};
  }

  // Takes the value of `option`: `attached` when the word carried one, else
  // the next word, which must not be an option itself.
  std::optional<CliExit> take_value(const ValueOption& option,
                                    std::optional<std::string_view> attached) {
    std::optional<std::string>& slot = option.short_name == 'p' ? cli_.profile : cli_.out_dir;
    if (slot) return usage_error("option " + option_label(option) + " given more than once");
    if (attached) {
      slot = std::string(*attached);
      return std::nullopt;
    }
    if (next_ >= args_.size() || looks_like_option(args_[next_])) {
      return usage_error("option " + option_label(option) + " needs a value");
    }
    slot = args_[next_++];
    return std::nullopt;
  }

  std::optional<CliExit> long_option(std::string_view body, const std::string& word) {
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);

    for (const ValueOption* option : {&kProfile, &kOutDir}) {
      if (name == option->long_name) return take_value(*option, attached);
    }
    if (name == "help" || name == "version") {
      if (attached) return usage_error("option '--" + std::string(name) + "' takes no value");
      return flag(name == "help" ? 'h' : 'V');
    }
    return usage_error("unknown option '" + word + "'");
  }

  std::optional<CliExit> short_options(std::string_view group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      const char name = group[i];
      if (name == 'h' || name == 'V') return flag(name);
      for (const ValueOption* option : {&kProfile, &kOutDir}) {
        if (name != option->short_name) continue;
        std::string_view rest = group.substr(i + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        if (rest.empty() && i + 1 == group.size()) return take_value(*option, std::nullopt);
        return take_value(*option, rest);
      }
      // Name the whole character, not just one byte of it.
      std::size_t length = 1;
      while (i + length < group.size() && (static_cast<unsigned char>(group[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
      return usage_error("unknown option '-" + std::string(group.substr(i, length)) + "'");
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::string program_;
  std::size_t next_ = 1;
  Cli cli_;
};

}  // namespace

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  return Parser(args).parse();
}

}  // namespace zorv::pkg
