#include "zorv/startup.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <string>

#include "zorv/interrupt.hpp"
#include "zorv/runtime.hpp"
#include "zorv/utf8.hpp"

namespace zorv {

int usage_error(std::ostream& err, const ToolUsage& tool, std::string_view what,
                std::optional<std::string_view> argument) {
  err << tool.name << ": " << escape_for_terminal(what);
  if (argument) err << " '" << escape_for_terminal(*argument) << '\'';
  err << '\n' << tool.usage << "Try '" << tool.name << " --help' for more information.\n"
      << std::flush;
  return kExitUsageError;
}

int cli_usage_error(std::ostream& err, const ToolUsage& tool, const CLI::App& app,
                    const CLI::Error& error) {
  // What CLI11 could not place, in the order given, the subcommands'
  // included: the first of it is what the user got wrong.
  const std::vector<std::string> left = app.remaining(true);
  if (!left.empty()) {
    const std::string& first = left.front();
    const bool option = first.size() > 1 && first.front() == '-';
    return usage_error(err, tool, option ? "unknown option" : "unexpected argument", first);
  }
  return usage_error(err, tool, error.what());
}

int run_tool(std::string_view tool, std::ostream& out, std::ostream& err,
             const std::function<int()>& body) {
  const auto runtime = Runtime::start();
  if (!runtime) {
    err << tool << ": cannot set up the libraries: " << runtime.error() << '\n' << std::flush;
    return kExitInternalFault;
  }
  try {
    return body();
  } catch (const std::exception& fault) {
    // drm::InternalFault (OpenSSL or the HTTP layer cannot be set up at
    // all) or memory exhaustion: nothing sensible is left to do.
    out << std::flush;
    err << tool << ": internal fault: " << fault.what() << '\n' << std::flush;
    return kExitInternalFault;
  }
}

int start_tool(const StartupOptions& options, const std::vector<std::string>& args,
               FrontEnd front_end) {
  prepare_standard_streams();
  const Console console = Console::detect();
  if (options.stop_signals) {
    install_interrupt_handlers(options.stdout_has_open_line && console.stdout_is_terminal);
  }
  return front_end(args, console);
}

}  // namespace zorv
