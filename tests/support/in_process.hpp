// Running a tool's front end in-process: its status and everything it wrote
// to the two streams, as the end-to-end tests get them from a process.
#pragma once

#include <sstream>
#include <string>
#include <utility>

namespace zorv::test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Calls `body(out, err)`, which returns the exit status, with two string
// streams and collects what was written to them.
template <typename Body>
Outcome run_in_process(Body&& body) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = std::forward<Body>(body)(out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace zorv::test
