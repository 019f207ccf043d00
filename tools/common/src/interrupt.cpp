#include "zorv/interrupt.hpp"

#include "zorv/progress.hpp"

#include <csignal>
#include <cstring>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

namespace zorv {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Filled by the main thread with signals held, read by the handler: a
// handler never sees a half-written name.
char temporary_path[4096];
volatile std::sig_atomic_t temporary_armed = 0;
volatile std::sig_atomic_t end_line_on_stop = 0;

extern "C" void on_stop_signal(int signo) {
  if (temporary_armed) ::unlink(temporary_path);
  if (end_line_on_stop) {
    // The progress text goes first, so the screen keeps only the tool's own
    // lines; then the path's line is ended.
    erase_progress_now();
    const ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
  }
  ::_exit(128 + signo);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : kSignals) sigaddset(&set, signo);
  return set;
}

}  // namespace

void install_interrupt_handlers(bool end_line) {
  end_line_on_stop = end_line ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Every stop signal is held while the handler runs: it ends the process.
  action.sa_mask = stop_signals();
  for (const int signo : kSignals) {
    // A signal the tool was started with ignored (nohup, a background job
    // of a non-interactive shell) stays ignored.
    struct sigaction old {};
    if (::sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalsHeld::~SignalsHeld() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool register_temporary(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof temporary_path) return false;
  std::memcpy(temporary_path, text.c_str(), text.size() + 1);
  temporary_armed = 1;
  return true;
}

void unregister_temporary() { temporary_armed = 0; }

#else
// Not done yet on Windows: a console control handler (SetConsoleCtrlHandler)
// would delete the registered file there. Until then a stopped run leaves
// its hidden temporary file, as a killed one does on POSIX.
void install_interrupt_handlers(bool) {}
SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}
bool register_temporary(const std::filesystem::path&) { return false; }
void unregister_temporary() {}
#endif

}  // namespace zorv
