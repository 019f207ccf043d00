// zorv-unpack: inspect, decrypt and verify protected files.
#include <curl/curl.h>

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "drm/crypto.hpp"
#include "run.hpp"
#include "zorv/interrupt.hpp"

int main(int argc, char** argv) {
  // Set up once, before any thread or client exists; libcurl's global
  // initialisation is not thread-safe.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "Error: cannot initialise the HTTP client library\n";
    return 1;
  }
  // SIGINT, SIGTERM, SIGHUP: the output being written is removed, a line
  // open on the terminal is ended, and the status is 128 + the signal.
  zorv::install_interrupt_handlers(isatty(STDOUT_FILENO) == 1);
  int status = 1;
  try {
    status = zorv::unpack::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr,
                               {}, zorv::Console::detect());
  } catch (const drm::InternalFault& fault) {
    std::cout << std::flush;
    std::cerr << "\nError: internal fault: " << fault.what() << '\n';
  }
  curl_global_cleanup();
  return status;
}
