// zorv-batch: packages a catalogue, one shard of a manifest per process.
// Everything is in batch_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "zorv/batch/run.hpp"
#include "zorv/startup.hpp"

namespace {

int front_end(const std::vector<std::string>& args, const zorv::Console& console) {
  return zorv::batch::batch_main(args, std::cin, std::cout, std::cerr, console);
}

}  // namespace

// A stop signal (SIGINT, SIGTERM, ...): the outputs being written by every
// worker are removed and the process ends by that signal. Standard output
// carries the report, never an open line, so nothing is written there.
ZORV_TOOL_MAIN(zorv::StartupOptions{.stdout_has_open_line = false}, front_end)
