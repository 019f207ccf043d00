// zorv-unpack: inspect, decrypt and verify protected files.
#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "drm/crypto.hpp"
#include "run.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/platform.hpp"

namespace {

int run_with(const std::vector<std::string>& args) {
  zorv::prepare_standard_streams();
  // Set up once, before any thread or client exists; libcurl's global
  // initialisation is not thread-safe.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "Error: cannot initialise the HTTP client library\n";
    return 1;
  }
  // A stop signal (SIGINT, SIGTERM, ...): the output being written is
  // removed, a line open on the terminal is ended, and the process ends by
  // that signal.
  const auto console = zorv::Console::detect();
  zorv::install_interrupt_handlers(console.stdout_is_terminal);
  int status = 1;
  try {
    status = zorv::unpack::run(args, std::cout, std::cerr, {}, console);
  } catch (const drm::InternalFault& fault) {
    std::cout << std::flush;
    std::cerr << "\nError: internal fault: " << fault.what() << '\n';
  }
  curl_global_cleanup();
  return status;
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the narrow argv would hold the arguments in the ANSI
// code page, losing every character outside it.
int wmain(int argc, wchar_t** argv) { return run_with(zorv::args_from_wide(argc, argv)); }
#else
int main(int argc, char** argv) { return run_with(std::vector<std::string>(argv, argv + argc)); }
#endif
