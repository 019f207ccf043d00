// zorv-pkg: packages media files for protected distribution. Everything is
// in zorv_pkg_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "zorv/pkg/run.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/platform.hpp"

namespace {

int run_with(const std::vector<std::string>& args) {
  zorv::prepare_standard_streams();
  // SIGINT, SIGTERM, SIGHUP: the output being written is removed, a line
  // open on the terminal is ended, and the status is 128 + the signal.
  const auto console = zorv::Console::detect();
  zorv::install_interrupt_handlers(console.stdout_is_terminal);
  return zorv::pkg::zorv_pkg_main(args, std::cout, std::cerr, console);
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the narrow argv would hold the arguments in the ANSI
// code page, losing every character outside it.
int wmain(int argc, wchar_t** argv) { return run_with(zorv::args_from_wide(argc, argv)); }
#else
int main(int argc, char** argv) { return run_with(std::vector<std::string>(argv, argv + argc)); }
#endif
