// zorv-keyd's command line: serve, app add, app list, app remove.
#pragma once

#include <ostream>

namespace zorv::keyd {

// Default key store: a file in the current directory.
inline constexpr const char* kDefaultDb = "zorv-keyd.db";
inline constexpr const char* kDefaultListen = "127.0.0.1:9000";

// Runs the program with its arguments (argv[0] is the program name) and
// returns the exit status: 0 success (also help and version), 1 failure,
// 2 usage error. `serve` returns only after SIGINT or SIGTERM (0) or a
// failure; it blocks both signals in the calling process for good.
int run_keyd(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zorv::keyd
