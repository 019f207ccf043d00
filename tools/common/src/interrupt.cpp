#include "zorv/interrupt.hpp"

#include "zorv/progress.hpp"

#include <atomic>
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

// One slot per temporary file being written: zorv-pkg and zorv-unpack use
// one at a time, zorv-batch one per worker thread. A slot is claimed and
// filled with its thread's signals held, then armed; the handler (on any
// thread) removes the files of armed slots only, so it never reads a
// half-written name. Lock-free atomics keep that async-signal-safe.
constexpr std::size_t kSlots = 64;
constexpr int kFree = 0;
constexpr int kBusy = 1;
constexpr int kArmed = 2;
struct Slot {
  std::atomic<int> state{kFree};
  char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free);
Slot slots[kSlots];
volatile std::sig_atomic_t end_line_on_stop = 0;

extern "C" void on_stop_signal(int signo) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) ::unlink(slot.path);
  }
  // The progress text goes first, so the screen keeps only the tool's own
  // lines (it does nothing when none is shown); then the path's line is
  // ended.
  erase_progress_now();
  if (end_line_on_stop) {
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
  if (text.size() >= sizeof slots[0].path) return false;
  for (Slot& slot : slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(kArmed, std::memory_order_release);
    return true;
  }
  return false;  // more files at once than slots: those are left like a kill leaves them
}

void unregister_temporary(const std::filesystem::path& path) {
  const std::string& text = path.native();
  for (Slot& slot : slots) {
    // Only the thread that registered a name unregisters it, so an armed
    // slot holding it stays as it is while it is compared.
    if (slot.state.load(std::memory_order_acquire) != kArmed) continue;
    if (std::strcmp(slot.path, text.c_str()) != 0) continue;
    slot.state.store(kFree, std::memory_order_release);
    return;
  }
}

#else
// Not done yet on Windows: a console control handler (SetConsoleCtrlHandler)
// would delete the registered file there. Until then a stopped run leaves
// its hidden temporary file, as a killed one does on POSIX.
void install_interrupt_handlers(bool) {}
SignalsHeld::SignalsHeld() {}
SignalsHeld::~SignalsHeld() {}
bool register_temporary(const std::filesystem::path&) { return false; }
void unregister_temporary(const std::filesystem::path&) {}
#endif

}  // namespace zorv
