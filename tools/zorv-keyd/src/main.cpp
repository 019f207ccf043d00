// zorv-keyd: forwards to run_keyd, with the libraries set up and internal
// faults ending the process with status 101 (zorv/entry.hpp).
#include <iostream>

#include "zorv/entry.hpp"
#include "zorv/keyd/cli.hpp"

int main(int argc, char** argv) {
  return zorv::run_tool("zorv-keyd", std::cout, std::cerr, [&] {
    return zorv::keyd::run_keyd(argc, argv, std::cin, std::cout, std::cerr);
  });
}
