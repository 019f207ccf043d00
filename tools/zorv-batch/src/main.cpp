// zorv-batch: packages a catalogue, one shard of a manifest per process.
// Everything is in batch_main, so that it can be tested without a process.
#include <iostream>
#include <string>
#include <vector>

#include "run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return zorv::batch::batch_main(args, std::cin, std::cout, std::cerr, zorv::pkg::Console::detect());
}
