// zorv-pkg: packages media files for protected distribution. Everything is
// in zorv_pkg_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "run.hpp"
#include "zorv/interrupt.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // SIGINT, SIGTERM, SIGHUP: the output being written is removed, a line
  // open on the terminal is ended, and the status is 128 + the signal.
  const auto console = zorv::pkg::Console::detect();
  zorv::install_interrupt_handlers(console.stdout_is_terminal);
  return zorv::pkg::zorv_pkg_main(args, std::cout, std::cerr, console);
}
