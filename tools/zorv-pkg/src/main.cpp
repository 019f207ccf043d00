// zorv-pkg: packages media files for protected distribution. Everything is
// in zorv_pkg_main, so that it can be tested without a process.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "drm/key.hpp"

#include "zorv/pkg/run.hpp"
#include "zorv/startup.hpp"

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

int front_end(const std::vector<std::string>& args, const zorv::Console& console) {
  return zorv::pkg::zorv_pkg_main(args, std::cout, std::cerr, console, client_settings());
}

}  // namespace

// A stop signal (SIGINT, SIGTERM, ...): the output being written is
// removed, a line open on the terminal is ended, and the process ends by
// that signal. zorv_pkg_main sets up the libraries itself, with its own
// texts.
ZORV_TOOL_MAIN(zorv::StartupOptions{}, front_end)
