// Running the built binary for end-to-end tests: with pipes for standard
// output and standard error, or with both on one pseudo-terminal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::test {

struct Invocation {
  std::vector<std::string> args;  // args[0] is the program path as passed
  std::filesystem::path cwd;
  std::vector<std::string> env;   // "NAME=value"; nothing else is inherited
  // When set (and the tests run as root), the child drops to this user and
  // group before it starts, so permission checks apply to it.
  std::optional<unsigned> run_as;
  // The child leads a process group of its own, as a shell's job does, so
  // that a signal sent to the group reaches it and whatever it starts.
  bool own_process_group = false;
};

struct ProcessResult {
  int status = -1;  // exit status; 128 + signal when killed
  long peak_rss_kib = 0;  // the child's peak resident memory, in KiB
  std::string out;
  std::string err;
};

// Runs `binary` and collects both streams until it exits. `while_running`,
// when given, is called with the child's process id right after it started
// (to send it a signal, say); both streams are read only after it returns,
// which is fine for tools that print a few lines.
ProcessResult run_process(const std::string& binary, const Invocation& invocation,
                          const std::function<void(int pid)>& while_running = {});

// Runs `binary` with standard input, output and error on a new
// pseudo-terminal of `columns` x 24; `out` gets everything the terminal
// received, `err` stays empty. `on_output`, when given, is called with all
// received so far each time more arrives (to act once something shows).
ProcessResult run_in_terminal(const std::string& binary, const Invocation& invocation,
                              unsigned short columns,
                              const std::function<void(const std::string& so_far)>& on_output = {});

// Where a started process's standard streams go: a descriptor of the
// test's (made the child's), or -1 for /dev/null.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `binary` with the invocation's args, cwd and env (not run_as) and
// returns its process id at once, for tests that talk to it, signal it and
// reap it themselves. Every signal is at its default disposition in the
// child, as in a tool started from a shell, whatever this process set.
// Throws when it cannot be started.
int start_process(const std::string& binary, const Invocation& invocation, Streams streams = {});

// This process's environment ("NAME=value" each) with every variable named
// in `overrides` replaced by the entry there, and the rest of `overrides`
// added: for tools that should see what the test runner sees.
std::vector<std::string> inherited_environment(const std::vector<std::string>& overrides);

// A child process holding an exclusive flock() on the file `path` (open
// for reading, which is enough to take it) from construction until
// release() or destruction; the lock is gone once either returns. Throws
// when the lock cannot be had.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path);
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release();

 private:
  int release_ = -1;  // the write end of the pipe the holder waits on
  int pid_ = -1;
};

// run_in_terminal while `holder` holds a lock the tool waits for: the lock
// goes once the screen shows `waiting`. `shown` tells whether it did (else
// the lock goes when the tool ends, or with `holder`).
ProcessResult run_in_terminal_until_shown(const std::string& binary, const Invocation& invocation,
                                          unsigned short columns, const std::string& waiting,
                                          LockHolder& holder, bool& shown);

// The rows a terminal `columns` wide shows after `bytes` (see
// drm::test::terminal_rows).
std::vector<std::string> screen_rows(const std::string& bytes, unsigned short columns);

}  // namespace zorv::test
