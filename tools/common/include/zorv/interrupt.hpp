// What a tool does when it is told to stop by a signal whose default action
// ends the process (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
// SIGUSR2, SIGXCPU, SIGXFSZ, SIGPIPE and the other asynchronous ones): it
// removes every registered temporary file, erases the progress text and
// ends the open line on a terminal, then restores the signal's default
// action and raises it again, so that the caller sees the process killed
// by that signal (a shell's `$?` is 128 + its number, and a shell loop
// stops as it does for any program Ctrl-C ends). Signals that report a
// fault of the process itself (SIGSEGV, SIGABRT, ...) are left alone: the
// register may be what is broken. A signal the tool was started with
// ignored, or that has another handler, stays as it is.
//
// The handler is async-signal-safe (lock-free atomics, fixed buffers, no
// allocation) and may run on any thread. The register holds
// kMaxTemporaries names at once, from any threads (zorv-batch writes one
// file per worker). Install the handlers from the main thread, before any
// other thread starts.
//
// On Windows a console control handler does the same for Ctrl-C,
// Ctrl-Break and closing the console, then lets the default handler end
// the process.
#pragma once

#include <cstddef>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#endif

namespace zorv {

// Temporary files that can be registered at once: more than zorv-batch's
// most workers (1024), each of which writes one file at a time, with room
// for the main thread's own.
inline constexpr std::size_t kMaxTemporaries = 1040;

// The folder descriptor that names a registered file by its path as given
// (relative to the working directory); any other is an open folder's
// descriptor, which must stay open while the name is registered, and the
// name is then one component in it, so that a file at any depth can be
// registered. Windows registers paths only.
#ifdef _WIN32
inline constexpr int kCurrentFolder = -1;
#else
inline constexpr int kCurrentFolder = AT_FDCWD;
#endif

// Installs the handlers; `end_line` says whether standard output is a
// terminal on which the handler ends the open line with a line feed (on a
// pipe or file nothing is written).
void install_interrupt_handlers(bool end_line);

// Holds the stop signals back on this thread for its lifetime, and in the
// threads started meanwhile for all of theirs (they inherit the mask).
// The destructor restores the mask found, so a signal that came meanwhile
// is acted on there unless an outer holder still holds it.
class SignalsHeld {
 public:
  enum class Which {
    All,
    // For worker threads: SIGPIPE is sent to the thread that wrote to a
    // closed pipe, and must still end the run there.
    AllButPipe,
  };
  explicit SignalsHeld(Which which = Which::All);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
#ifndef _WIN32
  sigset_t previous_;
#endif
};

// Brackets the creation of one temporary file. The name is registered
// BEFORE the file exists (a handler removing a name not yet created does no
// harm), and a handler on another thread waits for the bracket to close
// before it reads the register, so a file created at any moment is either
// removed by it or never created. Use with the signals held on this thread
// (SignalsHeld), so that no handler waits for its own thread.
class TemporaryCreation {
 public:
  explicit TemporaryCreation(const std::filesystem::path& path, int folder = kCurrentFolder);
  // Forgets the name again unless created() was called.
  ~TemporaryCreation();
  TemporaryCreation(const TemporaryCreation&) = delete;
  TemporaryCreation& operator=(const TemporaryCreation&) = delete;

  // False when a stop is already under way: the file must not be created
  // (the process is about to end).
  bool allowed() const { return allowed_; }
  // The file was created: the name stays registered until
  // unregister_temporary(). A name that did not fit in the register (longer
  // than any the system opens, or every slot taken) is not registered and
  // is left by a stop as by a kill.
  void created() { created_ = true; }

 private:
  int slot_ = -1;
  bool allowed_ = false;
  bool created_ = false;
};

#ifndef _WIN32
// Lets a tool finish the record of its work before a stop signal ends it.
// While one exists, the first stop signal (but SIGPIPE, which ends the
// process at once as before) only wakes wait(); the tool then writes what
// it has and calls die(), which ends the process as the handler would have.
// A second signal acts at once. Made, waited on and ended on one thread
// (the main thread, with the signals not held there); wake() from any.
class DeferredStop {
 public:
  DeferredStop();
  ~DeferredStop();  // stops deferring
  DeferredStop(const DeferredStop&) = delete;
  DeferredStop& operator=(const DeferredStop&) = delete;

  // Makes wait() return (from any thread).
  void wake();
  // Blocks until wake() or a stop signal; the signal's number, or 0.
  int wait();
  // Stops deferring; the number of a signal that came meanwhile, or 0.
  // Signals after it act at once.
  int end();
  // Removes the registered temporary files, erases the progress text and
  // ends the process by `signo`, as the handler does.
  [[noreturn]] static void die(int signo);

 private:
  int pipe_[2] = {-1, -1};
};
#endif

// Forgets `path` in `folder` again (after it was renamed or removed); call
// with the signals held, from the thread that registered it.
void unregister_temporary(const std::filesystem::path& path, int folder = kCurrentFolder);

}  // namespace zorv
