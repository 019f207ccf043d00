// How every tool starts and how it words a wrong command line.
//
// run_tool sets up the libraries once for the process (zorv/runtime.hpp)
// and turns an internal fault (drm::InternalFault, or memory exhaustion)
// into "<tool>: internal fault: <what>" and status 101. A usage error is
// "<tool>: <what> '<argument>'", then the usage line(s), then "Try '<tool>
// --help' for more information.", with status 2. zorv-pkg words its usage
// errors itself, as specified, and uses only the set-up and the fault path.
//
// Called once per process from main (run_tool) or from a tool's front end
// (the usage errors); nothing here is shared between threads.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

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

}  // namespace zorv
