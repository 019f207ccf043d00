#include "zorv/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

#include "zorv/progress.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace zorv {
namespace {

// ---- the register ----
//
// One slot per temporary file being written. A slot is claimed (kFree to
// kFilling) by the thread creating the file, filled, and armed; from then on
// only two moves are left: back to kFree by its owner once the file is
// renamed or removed, or to kRemoved by a handler, which then owns the name
// and removes the file. Both moves are compare-exchanges from kArmed, so a
// name is never read while it is rewritten.
//
// Claims happen only inside a creation bracket (TemporaryCreation), and a
// handler first says that a stop is under way, then waits until no bracket
// is open: a bracket opened later sees the stop and creates nothing. So
// once the handler reads the register, every file that exists or will ever
// exist is in an armed slot.
using Char = std::filesystem::path::value_type;
using Traits = std::char_traits<Char>;
constexpr std::size_t kNameMax = 4096;  // Linux's PATH_MAX, with the NUL
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kArmed = 2;
constexpr int kRemoved = 3;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// Apart, so that a handler's scan touches one small array, not a page per
// slot.
std::atomic<int> g_states[kMaxTemporaries];
std::atomic<std::uintptr_t> g_owners[kMaxTemporaries];
int g_folders[kMaxTemporaries];
Char g_names[kMaxTemporaries][kNameMax];

std::atomic<bool> g_stopping{false};
std::atomic<int> g_creating{0};

// A tag for the calling thread, unique among the living ones.
std::uintptr_t this_thread_tag() {
  thread_local char tag;
  return reinterpret_cast<std::uintptr_t>(&tag);
}

// Claims a slot for `name`; -1 when it does not fit or none is free.
int claim(const std::filesystem::path::string_type& name, int folder) {
  if (name.size() >= kNameMax) return -1;
  for (std::size_t i = 0; i < kMaxTemporaries; ++i) {
    int expected = kFree;
    if (!g_states[i].compare_exchange_strong(expected, kFilling)) continue;
    Traits::copy(g_names[i], name.c_str(), name.size() + 1);
    g_folders[i] = folder;
    g_owners[i].store(this_thread_tag());
    g_states[i].store(kArmed);
    return static_cast<int>(i);
  }
  return -1;
}

void release(std::size_t slot) {
  int expected = kArmed;
  // Fails only when a handler took the slot: it is the handler's now.
  g_states[slot].compare_exchange_strong(expected, kFree);
}

void pause_briefly() {
#ifdef _WIN32
  ::Sleep(1);
#else
  const timespec millisecond{0, 1'000'000};
  ::nanosleep(&millisecond, nullptr);
#endif
}

// Removes the file of every armed slot. Returns false when another thread
// is already doing so (and ends the process); async-signal-safe.
bool remove_registered() {
  if (g_stopping.exchange(true)) return false;
  while (g_creating.load() != 0) pause_briefly();
  for (std::size_t i = 0; i < kMaxTemporaries; ++i) {
    int expected = kArmed;
    if (!g_states[i].compare_exchange_strong(expected, kRemoved)) continue;
#ifdef _WIN32
    // Our handle was opened with FILE_SHARE_DELETE: the name goes now or
    // when the process ends and closes it.
    ::DeleteFileW(g_names[i]);
#else
    ::unlinkat(g_folders[i], g_names[i], 0);
#endif
  }
  return true;
}

#ifndef _WIN32

// Every signal whose default action ends the process, except those that
// report a fault of the process itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP), after which the register cannot be trusted.
constexpr int kSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPIPE,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

volatile std::sig_atomic_t g_end_line = 0;

// The write end of a DeferredStop's pipe while the first stop signal is
// deferred (taken by that signal), else -1; the signal deferred, if any.
std::atomic<int> g_defer_fd{-1};
std::atomic<int> g_deferred_signal{0};

sigset_t stop_signals(SignalsHeld::Which which) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : kSignals) sigaddset(&set, signo);
  if (which == SignalsHeld::Which::AllButPipe) sigdelset(&set, SIGPIPE);
  return set;
}

// Ends the process by `signo` itself: its default action, raised again
// while it is still held by the handler's mask, then let through.
[[noreturn]] void die_by(int signo) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signo);  // not reached: the default action ends the process
}

// The handler's end: clean up and die by `signo`.
[[noreturn]] void clean_up_and_die(int signo) {
  if (!remove_registered()) {
    // Another thread took an earlier signal and ends the process; ending
    // it from here could cut its clean-up short.
    for (;;) ::pause();
  }
  // The progress text goes first, so the screen keeps only the tool's own
  // lines (it does nothing when none is shown); then the path's line is
  // ended.
  erase_progress_now();
  if (g_end_line) {
    const ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
  }
  die_by(signo);
}

extern "C" void on_stop_signal(int signo) {
  if (signo != SIGPIPE) {
    const int fd = g_defer_fd.exchange(-1);
    if (fd >= 0) {
      g_deferred_signal.store(signo);
      const char byte = 1;
      const ssize_t ignored = ::write(fd, &byte, 1);
      (void)ignored;
      return;
    }
  }
  clean_up_and_die(signo);
}

}  // namespace

void install_interrupt_handlers(bool end_line) {
  g_end_line = end_line ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Every stop signal is held while the handler runs: it ends the process.
  action.sa_mask = stop_signals(SignalsHeld::Which::All);
  for (const int signo : kSignals) {
    // A signal the tool was started with ignored (nohup, a background job
    // of a non-interactive shell) stays ignored, and one somebody else
    // handles (a profiler's SIGPROF) stays theirs.
    struct sigaction old {};
    if (::sigaction(signo, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    ::sigaction(signo, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld(Which which) {
  const sigset_t set = stop_signals(which);
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

DeferredStop::DeferredStop() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // then signals act at once, as before
  g_deferred_signal.store(0);
  g_defer_fd.store(pipe_[1]);
}

DeferredStop::~DeferredStop() {
  (void)end();
  for (const int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void DeferredStop::wake() {
  if (pipe_[1] < 0) return;
  const char byte = 0;
  const ssize_t ignored = ::write(pipe_[1], &byte, 1);
  (void)ignored;
}

int DeferredStop::wait() {
  if (pipe_[0] < 0) return 0;
  char byte = 0;
  while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return g_deferred_signal.load();
}

int DeferredStop::end() {
  g_defer_fd.store(-1);
  return g_deferred_signal.exchange(0);
}

void DeferredStop::die(int signo) { clean_up_and_die(signo); }

#else  // _WIN32

// Called by the system on a thread of its own. Returning FALSE passes the
// event on, at last to the default handler, which ends the process (with
// STATUS_CONTROL_C_EXIT for Ctrl-C); closing the console ends it anyway.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!remove_registered()) ::Sleep(INFINITE);  // the first event ends the process
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_interrupt_handlers(bool) { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

// A console event is handled on a thread of its own, never in the middle
// of this one: there is nothing to hold.
SignalsHeld::SignalsHeld(Which) {}
SignalsHeld::~SignalsHeld() {}

#endif

TemporaryCreation::TemporaryCreation(const std::filesystem::path& path, int folder) {
  g_creating.fetch_add(1);
  if (g_stopping.load()) return;
  allowed_ = true;
  slot_ = claim(path.native(), folder);
}

TemporaryCreation::~TemporaryCreation() {
  // Inside the bracket still: a handler never finds the name of a file
  // that was not created (another process's file of the same name).
  if (slot_ >= 0 && !created_) release(static_cast<std::size_t>(slot_));
  g_creating.fetch_sub(1);
}

void unregister_temporary(const std::filesystem::path& path, int folder) {
  const auto& name = path.native();
  if (name.size() >= kNameMax) return;
  const std::uintptr_t me = this_thread_tag();
  for (std::size_t i = 0; i < kMaxTemporaries; ++i) {
    // Only this thread claims slots tagged with it, so such a slot's name
    // stays as it is while it is compared.
    if (g_states[i].load() != kArmed || g_owners[i].load() != me) continue;
    if (g_folders[i] != folder) continue;
    if (Traits::compare(g_names[i], name.c_str(), name.size() + 1) != 0) continue;
    release(i);
    return;
  }
}

}  // namespace zorv
