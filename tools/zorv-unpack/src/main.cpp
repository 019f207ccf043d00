// zorv-unpack: inspect, decrypt and verify protected files.
#include <iostream>
#include <string>
#include <vector>

#include "zorv/startup.hpp"
#include "zorv/unpack/run.hpp"

namespace {

int front_end(const std::vector<std::string>& args, const zorv::Console& console) {
  return zorv::run_tool("zorv-unpack", std::cout, std::cerr, [&] {
    return zorv::unpack::run(args, std::cout, std::cerr, {}, console);
  });
}

}  // namespace

// A stop signal (SIGINT, SIGTERM, ...): the output being written is
// removed, a line open on the terminal is ended, and the process ends by
// that signal.
ZORV_TOOL_MAIN(zorv::StartupOptions{}, front_end)
