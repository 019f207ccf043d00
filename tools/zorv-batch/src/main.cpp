// zorv-batch: packages a catalogue, one shard of a manifest per process.
// Everything is in batch_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "zorv/batch/run.hpp"
#include "zorv/interrupt.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // A stop signal (SIGINT, SIGTERM, ...): the outputs being written by every
  // worker are removed and the process ends by that signal. Standard output
  // carries the report, never an open line, so nothing is written there.
  zorv::install_interrupt_handlers(false);
  return zorv::batch::batch_main(args, std::cin, std::cout, std::cerr, zorv::Console::detect());
}
