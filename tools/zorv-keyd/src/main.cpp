// zorv-keyd: forwards to run_keyd, with the libraries set up and internal
// faults ending the process with status 101 (zorv/startup.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "zorv/keyd/cli.hpp"
#include "zorv/startup.hpp"

namespace {

int front_end(const std::vector<std::string>& args, const zorv::Console& /*console*/) {
  return zorv::run_tool("zorv-keyd", std::cout, std::cerr, [&] {
    return zorv::keyd::run_keyd(args, std::cin, std::cout, std::cerr);
  });
}

}  // namespace

// `serve` blocks SIGINT and SIGTERM and waits for them, to stop gracefully;
// no other command writes a file that a stop signal would leave behind.
ZORV_TOOL_MAIN(zorv::StartupOptions{.stop_signals = false}, front_end)
