// zorv-keyd: forwards to run_keyd.
#include <iostream>

#include "zorv/keyd/cli.hpp"
#include "drm/internal_fault.hpp"

int main(int argc, char** argv) {
  try {
    return zorv::keyd::run_keyd(argc, argv, std::cin, std::cout, std::cerr);
  } catch (const drm::InternalFault& e) {
    std::cerr << "zorv-keyd: internal fault: " << e.what() << '\n';
    return 101;
  }
}
