// zorv-pkg: packages media files for protected distribution. Everything is
// in zorv_pkg_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return zorv::pkg::zorv_pkg_main(args, std::cout, std::cerr, zorv::pkg::Console::detect());
}
