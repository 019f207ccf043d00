// The command line: what parses into Cli, what is a usage error, and the
// exact output and status of help, version, usage errors and no arguments.
#include "zorv/pkg/cli.hpp"

#include <gtest/gtest.h>

#include "in_process.hpp"
#include "zorv/pkg/run.hpp"
#include "zorv/platform.hpp"

namespace zorv::pkg {
namespace {

using Args = std::vector<std::string>;

// Names the table row in a failure: SCOPED_TRACE attaches these arguments to each failed check in
// the loop body.
std::string show(const Args& args) { return testing::PrintToString(args); }

// Options and files may be mixed in any order. A value may follow its option as the next argument,
// directly, or after "=", and only the first "=" separates: "--profile=a=b" gives "a=b". A lone
// "-" is no option, so it serves as a file or as a value.
TEST(CliParse, AcceptedForms) {
  const struct {
    Args args;
    Args files;
    std::optional<std::string> profile;
    // nullopt means the option was absent, "" that it was given empty. The two must stay apart,
    // because run() and output_path() act on whether a value is present.
    std::optional<std::string> out_dir;
  } cases[] = {
      {{"zorv-pkg", "a"}, {"a"}, std::nullopt, std::nullopt},
      {{"zorv-pkg", "a", "-p", "x", "b", "-o", "out", "c"}, {"a", "b", "c"}, "x", "out"},
      {{"zorv-pkg", "-pNAME", "-oDIR"}, {}, "NAME", "DIR"},
      {{"zorv-pkg", "--profile", "NAME", "--out-dir", "DIR"}, {}, "NAME", "DIR"},
      {{"zorv-pkg", "--profile=NAME", "--out-dir=DIR", "f"}, {"f"}, "NAME", "DIR"},
      {{"zorv-pkg", "-p=NAME"}, {}, "NAME", std::nullopt},
      {{"zorv-pkg", "-p", "x"}, {}, "x", std::nullopt},
      // An empty output directory is a value, in every form.
      {{"zorv-pkg", "--out-dir=", "a"}, {"a"}, std::nullopt, ""},
      {{"zorv-pkg", "-o", "", "a"}, {"a"}, std::nullopt, ""},
      {{"zorv-pkg", "-o=", "a"}, {"a"}, std::nullopt, ""},
      {{"zorv-pkg", "--profile=a=b"}, {}, "a=b", std::nullopt},
      // "--" ends the options; a second "--" is then a file.
      {{"zorv-pkg", "a", "--", "-p", "--", "-x"}, {"a", "-p", "--", "-x"}, std::nullopt, std::nullopt},
      {{"zorv-pkg", "-p", "x", "--", "--profile=y"}, {"--profile=y"}, "x", std::nullopt},
      {{"zorv-pkg", "-", "", "a b"}, {"-", "", "a b"}, std::nullopt, std::nullopt},
      {{"zorv-pkg", "a", "a"}, {"a", "a"}, std::nullopt, std::nullopt},
      {{"zorv-pkg", "-p", "-"}, {}, "-", std::nullopt},
      {{"zorv-pkg", "\xC3\xA9.mp4"}, {"\xC3\xA9.mp4"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const auto cli = parse_cli(c.args);
    // An ASSERT leaves the whole test, so later rows do not run. It has to, since reading the Cli
    // of a failed parse is undefined.
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    EXPECT_EQ(cli->files, c.files);
    EXPECT_EQ(cli->profile, c.profile);
    EXPECT_EQ(cli->out_dir, c.out_dir);
  }
}

// Long names must match in full and in case, so "--prof" is unknown. An argument that looks like
// an option is not taken as a value: in "-p -o x" it is -p that fails. Repeats count across short
// and long forms, even with equal values, and the UTF-8 check still applies after "--".
TEST(CliParse, UsageErrors) {
  const struct {
    Args args;
    // Only the part that differs; the loop adds the program name before it and the two usage lines
    // after it.
    std::string message;
  } cases[] = {
      {{"zorv-pkg", "-x"}, "unknown option '-x'"},
      {{"zorv-pkg", "a", "--bogus", "b"}, "unknown option '--bogus'"},
      {{"zorv-pkg", "--prof", "x"}, "unknown option '--prof'"},
      {{"zorv-pkg", "--Profile", "x"}, "unknown option '--Profile'"},
      {{"zorv-pkg", "-1"}, "unknown option '-1'"},
      {{"zorv-pkg", "-p"}, "option '-p, --profile <PROFILE>' needs a value"},
      {{"zorv-pkg", "a", "--out-dir"}, "option '-o, --out-dir <OUT_DIR>' needs a value"},
      {{"zorv-pkg", "-p", "-o", "x"}, "option '-p, --profile <PROFILE>' needs a value"},
      {{"zorv-pkg", "-p", "--", "x"}, "option '-p, --profile <PROFILE>' needs a value"},
      {{"zorv-pkg", "-p", "a", "-p", "a"}, "option '-p, --profile <PROFILE>' given more than once"},
      {{"zorv-pkg", "--out-dir=a", "-ob"}, "option '-o, --out-dir <OUT_DIR>' given more than once"},
      {{"zorv-pkg", "--help=yes"}, "option '--help' takes no value"},
      {{"zorv-pkg", "a", "b\xFF"}, "argument 'b\xEF\xBF\xBD' is not valid UTF-8"},
      {{"zorv-pkg", "--", "\xC3"}, "argument '\xEF\xBF\xBD' is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const auto cli = parse_cli(c.args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_TRUE(cli.error().to_stderr);
    EXPECT_EQ(cli.error().text, "zorv-pkg: " + c.message +
                                    "\nUsage: zorv-pkg [OPTIONS] [FILES]...\n"
                                    "Try 'zorv-pkg --help' for more information.\n");
  }
}

// On Windows the arguments come as UTF-16; one with a lone surrogate is not
// Unicode text and fails like invalid UTF-8 does.
TEST(CliParse, ArgumentNotValidUtf16) {
  // The first name converts cleanly, so the error has to come from the second, whose low surrogate
  // has no partner.
  const Args args = {"zorv-pkg", utf16_to_utf8(u"caf\u00e9.mp4"),
                     utf16_to_utf8(std::u16string(u"b") + char16_t(0xDC00) + u".mp4")};
  const auto cli = parse_cli(args);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().status, 2);
  EXPECT_EQ(cli.error().text.substr(0, cli.error().text.find('\n')),
            "zorv-pkg: argument 'b\xEF\xBF\xBD.mp4' is not valid UTF-8");
}

// Arguments act from left to right, also within a cluster: "-Vh" prints the version, "-hV" the
// help. Whatever follows is not examined, so "--bogus" after "--help" is no error.
TEST(CliParse, HelpAndVersionActWhereTheyAreMet) {
  const struct {
    Args args;
    bool help;  // else version
  } cases[] = {
      {{"zorv-pkg", "-h"}, true},
      {{"zorv-pkg", "a", "--help", "--bogus"}, true},
      {{"zorv-pkg", "-V"}, false},
      {{"zorv-pkg", "--version", "-h"}, false},
      {{"zorv-pkg", "-Vh"}, false},
      {{"zorv-pkg", "-p", "x", "-hV"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const auto cli = parse_cli(c.args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 0);
    EXPECT_FALSE(cli.error().to_stderr);
    // Checks both ways: help must start with "Usage: " and the version text must not.
    EXPECT_EQ(cli.error().text.starts_with("Usage: "), c.help) << cli.error().text;
  }
  // The option check comes first when it comes first.
  EXPECT_EQ(parse_cli({"zorv-pkg", "--bogus", "-h"}).error().status, 2);
}

using test::Outcome;

// Console{} has both terminal flags false, so no progress is shown. The rows below all end at
// parse_cli, before a profile is loaded or the settings are used.
Outcome run_main(const Args& args) {
  return test::run_in_process([&](std::ostream& out, std::ostream& err) {
    return zorv_pkg_main(args, out, err, Console{}, drm::ClientSettings{});
  });
}

// "Usage: zorv-pkg" is 15 characters, which kHelp.substr(15) below cuts off to put another program
// name in front.
const std::string kHelp =
    "Usage: zorv-pkg [OPTIONS] [FILES]...\n"
    "\n"
    "Arguments:\n"
    "  [FILES]...\n"
    "\n"
    "Options:\n"
    "  -p, --profile <PROFILE>\n"
    "  -o, --out-dir <OUT_DIR>\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n";

// The "\n" expected on standard output in each row is written before parsing, so it is there even
// when the message itself goes to standard error. Without arguments the same help appears, but on
// standard error and with status 2.
TEST(ZorvPkgMain, HelpVersionAndUsageOutput) {
  const struct {
    Args args;
    Outcome expected;
  } cases[] = {
      {{"/usr/bin/zorv-pkg", "--help"}, {0, "\n" + kHelp, ""}},
      {{"zorv-pkg", "-V"}, {0, "\nzorv-pkg 0.1.2\n", ""}},
      {{"zorv-pkg"}, {2, "\n", kHelp}},
      // The usage line shows the file name the program was started under.
      {{"./build/zpkg", "-p"},
       {2, "\n",
        "zpkg: option '-p, --profile <PROFILE>' needs a value\n"
        "Usage: zpkg [OPTIONS] [FILES]...\n"
        "Try 'zpkg --help' for more information.\n"}},
      {{"/opt/zpkg", "-h"}, {0, "\nUsage: zpkg" + kHelp.substr(15), ""}},
      // A name with a control character in it cannot drive the terminal.
      {{"/opt/z\x1b[2Jpkg", "-p"},
       {2, "\n",
        "z\\u{1b}[2Jpkg: option '-p, --profile <PROFILE>' needs a value\n"
        "Usage: z\\u{1b}[2Jpkg [OPTIONS] [FILES]...\n"
        "Try 'z\\u{1b}[2Jpkg --help' for more information.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    const auto outcome = run_main(c.args);
    // EXPECT lets one run show a wrong status together with the text that came with it.
    EXPECT_EQ(outcome.status, c.expected.status);
    EXPECT_EQ(outcome.out, c.expected.out);
    EXPECT_EQ(outcome.err, c.expected.err);
  }
}

}  // namespace
}  // namespace zorv::pkg
