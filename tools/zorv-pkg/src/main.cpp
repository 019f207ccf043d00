// zorv-pkg: packages media files for protected distribution. Everything is
// in zorv_pkg_main, so that it can be tested without a process.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "drm/key.hpp"

#include "zorv/pkg/run.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/platform.hpp"

namespace {

// The key service's address comes from the profile's environment alone.
// Only zorv-pkg-e2e, the test build of this file (never installed, see
// tools/zorv-pkg/CMakeLists.txt), also takes a base address from
// ZORV_PKG_TEST_SERVICE_URL, so that each end-to-end test can run its own
// service on a free port; the release binary reads no such variable.
drm::ClientSettings client_settings() {
  drm::ClientSettings settings;
#ifdef ZORV_PKG_TEST_BUILD
  if (const char* url = std::getenv("ZORV_PKG_TEST_SERVICE_URL"); url != nullptr && *url != '\0') {
    settings.base_url = url;
  }
#endif
  return settings;
}

int run_with(const std::vector<std::string>& args) {
  zorv::prepare_standard_streams();
  // A stop signal (SIGINT, SIGTERM, ...): the output being written is
  // removed, a line open on the terminal is ended, and the process ends by
  // that signal.
  const auto console = zorv::Console::detect();
  zorv::install_interrupt_handlers(console.stdout_is_terminal);
  return zorv::pkg::zorv_pkg_main(args, std::cout, std::cerr, console, client_settings());
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the narrow argv would hold the arguments in the ANSI
// code page, losing every character outside it.
int wmain(int argc, wchar_t** argv) { return run_with(zorv::args_from_wide(argc, argv)); }
#else
int main(int argc, char** argv) { return run_with(std::vector<std::string>(argv, argv + argc)); }
#endif
