// The zorv-unpack front end: command line, credentials, and the console
// lines of a run. main() only forwards here, so tests can drive a whole
// invocation in-process.
//
// One call at a time: it reads the process's current directory and
// environment.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "drm/key.hpp"
#include "zorv/progress.hpp"

namespace zorv::unpack {

// Runs one invocation. `args` is the full argument list, the program's path
// first. `client` is the key service client's settings (tests point its
// base address at a local server); `console` says whether to draw progress
// while decrypting. Returns the exit status: 0 when every file succeeded, 1
// when a file or the run failed, 2 for usage errors.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const drm::ClientSettings& client = {}, const Console& console = {});

}  // namespace zorv::unpack
