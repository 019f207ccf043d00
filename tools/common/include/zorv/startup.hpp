// How every tool starts and how it words a wrong command line.
//
// Every tool's main() is ZORV_TOOL_MAIN(options, front_end): the arguments
// as UTF-8 (wmain on Windows, where the narrow argv would lose every
// character outside the ANSI code page), the standard streams prepared, the
// terminal detected and the stop signals handled, then the front end, one
// signature for all.
//
// run_tool sets up the libraries once for the process (zorv/runtime.hpp)
// and turns an internal fault (drm::InternalFault, or memory exhaustion)
// into "<tool>: internal fault: <what>" and status 101. A usage error is
// "<tool>: <what> '<argument>'", then the usage line(s), then "Try '<tool>
// --help' for more information.", with status 2. zorv-pkg words its usage
// errors itself, as specified, and uses only the set-up and the fault path.
//
// Called once per process from main (start_tool, run_tool) or from a
// tool's front end (the usage errors); nothing here is shared between
// threads.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/platform.hpp"
#include "zorv/progress.hpp"

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace zorv {

inline constexpr int kExitUsageError = 2;
inline constexpr int kExitInternalFault = 101;

// A tool's name and usage line(s) (each ending in a line end).
struct ToolUsage {
  std::string_view name;
  std::string_view usage;
};

// Prints the usage error to `err`: `what`, then the argument in single
// quotes when given, both escaped for the terminal. Returns 2.
int usage_error(std::ostream& err, const ToolUsage& tool, std::string_view what,
                std::optional<std::string_view> argument = std::nullopt);

// The usage error of a failed CLI11 parse of `app`: the first argument that
// no option or command took is named ("unknown option '--x'", "unexpected
// argument 'x'"); any other error keeps CLI11's own words. Returns 2.
int cli_usage_error(std::ostream& err, const ToolUsage& tool, const CLI::App& app,
                    const CLI::Error& error);

// Runs `body` with the libraries set up and returns its status. When the
// set-up fails: "<tool>: cannot set up the libraries: <reason>", status 101;
// when `body` throws an internal fault: `out` is flushed, then
// "<tool>: internal fault: <what>", status 101.
int run_tool(std::string_view tool, std::ostream& out, std::ostream& err,
             const std::function<int()>& body);

// What differs between the tools' starts.
struct StartupOptions {
  // Stop signals remove the outputs being written and end the process by
  // that signal (zorv/interrupt.hpp). zorv-keyd writes no output file and
  // waits for SIGINT and SIGTERM itself, to stop serving gracefully.
  bool stop_signals = true;
  // Whether a stop signal ends the open line when standard output is a
  // terminal. zorv-batch's standard output carries the report alone, never
  // an open line.
  bool stdout_has_open_line = true;
};

// A tool's front end: the arguments as UTF-8, the program's name first,
// and what the standard streams are; it reads and writes std::cin,
// std::cout and std::cerr, and returns the exit status.
using FrontEnd = int (*)(const std::vector<std::string>& args, const Console& console);

// Prepares the standard streams (bytes as given; on Windows binary mode
// and a UTF-8 console), detects the terminal, installs the stop-signal
// handlers as `options` say, then runs `front_end`. Once per process,
// before any other thread.
int start_tool(const StartupOptions& options, const std::vector<std::string>& args,
               FrontEnd front_end);

}  // namespace zorv

// Defines the process's entry point over start_tool.
#ifdef _WIN32
#define ZORV_TOOL_MAIN(options, front_end)                                              \
  int wmain(int argc, wchar_t** argv) {                                                 \
    return ::zorv::start_tool((options), ::zorv::args_from_wide(argc, argv), (front_end)); \
  }
#else
#define ZORV_TOOL_MAIN(options, front_end)                                                 \
  int main(int argc, char** argv) {                                                        \
    return ::zorv::start_tool((options), std::vector<std::string>(argv, argv + argc),       \
                              (front_end));                                                \
  }
#endif
