// zorv-keyd's command line: serve, app add/list/rotate-key/remove, key show.
//
// One run_keyd at a time: it reads the environment, and `serve` blocks
// SIGINT and SIGTERM on the calling thread and waits for them.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zorv::keyd {

inline constexpr const char* kDefaultListen = "127.0.0.1:9000";

// The default key store, by the XDG base directory convention:
// $XDG_DATA_HOME/zorv-keyd/keys.db, with $HOME/.local/share in place of an
// unset, empty or relative XDG_DATA_HOME. A message when neither gives an
// absolute directory.
std::expected<std::filesystem::path, std::string> default_store_path();

// Runs the program with its arguments (args[0] is the program name) and
// returns the exit status: 0 success (also help and version), 1 failure,
// 2 usage error. `serve` returns only after SIGINT or SIGTERM (0) or a
// failure; it blocks both signals in the calling process for good.
// `in` answers the confirmation question of `app remove`, which is asked
// only when standard input is a terminal.
int run_keyd(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace zorv::keyd
