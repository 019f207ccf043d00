// What a tool does when it is told to stop (SIGINT, SIGTERM, SIGHUP, and
// SIGPIPE when its output pipe is gone): remove the temporary file it is
// writing, end the current line on a terminal, and exit with 128 + the
// signal's number. Nothing else is done in the handler, so it stays
// async-signal-safe: the temporary file's name waits in a buffer filled
// before it is needed.
//
// Up to 64 temporary files at once, from any threads (zorv-batch writes
// one per worker). Install the handlers from the main thread.
#pragma once

#include <filesystem>

namespace zorv {

// Installs the handlers; `end_line` says whether standard output is a
// terminal on which the handler ends the open line with a line feed (on a
// pipe or file nothing is written).
void install_interrupt_handlers(bool end_line);

// Holds the stop signals back for its lifetime, so that a file created or
// renamed inside it and its registration below change together.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();  // a signal that came meanwhile is acted on here
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// A temporary file a handler removes; call with signals held. Returns
// false when the name does not fit or every slot is taken (it is then not
// removed by a handler, as if the process had been killed).
bool register_temporary(const std::filesystem::path& path);
// Forgets `path` again (after it was renamed or removed); call with
// signals held, from the thread that registered it.
void unregister_temporary(const std::filesystem::path& path);

}  // namespace zorv
