// Stop signals: every temporary file registered at the moment of the signal
// is removed, whichever thread registered it, and the process then dies by
// that very signal. The handler ends the process, so each case runs in a
// forked child whose wait status is read back.
#include "zorv/interrupt.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path) { std::ofstream(path) << "partial"; }

// Registers and creates `path` as OutputFile does.
void create_registered(const fs::path& path) {
  SignalsHeld held;
  TemporaryCreation creation(path);
  if (!creation.allowed()) ::_exit(3);
  make_file(path);
  creation.created();
}

// Runs `body` in a child with the handlers installed (and no core files)
// and returns its wait status.
int status_of_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    install_interrupt_handlers(false);
    body();
    ::_exit(4);  // not reached when the handler ends the process
  }
  int status = 0;
  if (child == -1 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

::testing::AssertionResult killed_by(int status, int signo) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == signo) return ::testing::AssertionSuccess();
  if (WIFEXITED(status)) return ::testing::AssertionFailure() << "exited " << WEXITSTATUS(status);
  return ::testing::AssertionFailure() << "wait status " << status;
}

TEST(InterruptTest, EveryStopSignalRemovesTheFilesAndEndsTheProcessByItself) {
  for (const int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                          SIGXFSZ, SIGPIPE, SIGVTALRM, SIGPROF}) {
    SCOPED_TRACE(strsignal(signo));
    drm::test::TempDir dir;
    const fs::path temporary = dir.path() / ".a.tmp";
    const fs::path other = dir.path() / "other";  // never registered
    const int status = status_of_child([&] {
      make_file(other);
      create_registered(temporary);
      ::raise(signo);
    });
    EXPECT_TRUE(killed_by(status, signo));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(other));
  }
}

TEST(InterruptTest, RemovesTheFilesOfEveryThreadAndOnlyThoseStillRegistered) {
  drm::test::TempDir dir;
  // More than a worker pool's worth, from this thread and from others.
  std::vector<fs::path> temporaries;
  for (std::size_t i = 0; i < kMaxTemporaries - 1; ++i) {
    temporaries.push_back(dir.path() / ("." + std::to_string(i) + ".tmp"));
  }
  const fs::path done = dir.path() / ".done.tmp";  // registered, then forgotten

  const int status = status_of_child([&] {
    create_registered(done);
    {
      SignalsHeld held;
      unregister_temporary(done);
    }
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < 4; ++t) {
      workers.emplace_back([&temporaries, t] {
        for (std::size_t i = t; i < temporaries.size(); i += 5) create_registered(temporaries[i]);
      });
    }
    for (std::size_t i = 4; i < temporaries.size(); i += 5) create_registered(temporaries[i]);
    for (auto& worker : workers) worker.join();
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(killed_by(status, SIGTERM));
  std::size_t left = 0;
  for (const auto& path : temporaries) left += fs::exists(path) ? 1 : 0;
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(fs::exists(done));
}

// A signal handled on one thread while another is between registering a
// name and creating the file: the file, created after the signal came, is
// removed all the same.
TEST(InterruptTest, AFileCreatedWhileTheSignalIsHandledIsRemoved) {
  drm::test::TempDir dir;
  const fs::path temporary = dir.path() / ".late.tmp";
  const int status = status_of_child([&] {
    std::atomic<bool> registered{false};
    std::thread worker([&] {
      SignalsHeld held;
      TemporaryCreation creation(temporary);
      if (!creation.allowed()) ::_exit(3);
      registered = true;
      // Long enough for the handler on the main thread to be well under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      make_file(temporary);
      creation.created();
    });
    while (!registered) std::this_thread::yield();
    ::raise(SIGINT);
    worker.join();
  });
  EXPECT_TRUE(killed_by(status, SIGINT));
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(InterruptTest, AnIgnoredSignalStaysIgnored) {
  drm::test::TempDir dir;
  const fs::path temporary = dir.path() / ".kept.tmp";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
    install_interrupt_handlers(false);
    create_registered(temporary);
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(temporary));
}

bool blocked(int signo) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Holders nest (a worker's file commit inside a worker that holds the
// signals for its whole life), and threads started inside keep the mask.
TEST(InterruptTest, HeldSignalsNestAndPassToThreadsStartedMeanwhile) {
  ASSERT_FALSE(blocked(SIGINT));
  bool worker_int = false;
  bool worker_pipe = true;
  bool worker_int_after_commit = false;
  {
    const SignalsHeld outer(SignalsHeld::Which::AllButPipe);
    std::thread worker([&] {
      worker_int = blocked(SIGINT);
      worker_pipe = blocked(SIGPIPE);
      { const SignalsHeld inner; }
      worker_int_after_commit = blocked(SIGINT);
    });
    worker.join();
    EXPECT_TRUE(blocked(SIGQUIT));
  }
  EXPECT_TRUE(worker_int);
  EXPECT_FALSE(worker_pipe);
  EXPECT_TRUE(worker_int_after_commit);
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGQUIT));
}

}  // namespace
}  // namespace zorv
