// What a tool does when it is told to stop (SIGINT, SIGTERM, SIGHUP, and
// SIGPIPE when its output pipe is gone): remove the temporary file it is
// writing, end the current line on a terminal, and exit with 128 + the
// signal's number. Nothing else is done in the handler, so it stays
// async-signal-safe: the temporary file's name waits in a buffer filled
// before it is needed.
//
// One temporary file per process at a time (the tools write one output
// after another). Process-wide state: call from the main thread.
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

// The temporary file a handler removes; call with signals held. Returns
// false when the name does not fit the buffer (it is then not removed by a
// handler, as if the process had been killed).
bool register_temporary(const std::filesystem::path& path);
void unregister_temporary();

}  // namespace zorv
