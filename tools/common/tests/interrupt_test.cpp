// Stop signals: every temporary file registered at the moment of the signal
// is removed, whichever thread registered it, and the process ends with
// 128 + the signal. Runs in a forked child, since the handler ends the
// process.
#include "zorv/interrupt.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path) { std::ofstream(path) << "partial"; }

TEST(InterruptTest, RemovesTheTemporaryFilesOfEveryThread) {
  drm::test::TempDir dir;
  const std::vector<fs::path> temporaries{dir.path() / ".a.tmp", dir.path() / ".b.tmp",
                                          dir.path() / ".c.tmp"};
  const fs::path done = dir.path() / ".done.tmp";  // registered, then forgotten
  const fs::path other = dir.path() / "other";     // never registered

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    install_interrupt_handlers(false);
    make_file(other);
    make_file(done);
    {
      SignalsHeld held;
      if (!register_temporary(done)) ::_exit(3);
      unregister_temporary(done);
    }
    // One file from this thread, two from workers, all registered at once.
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
      auto add = [&temporaries, i] {
        make_file(temporaries[i]);
        SignalsHeld held;
        if (!register_temporary(temporaries[i])) ::_exit(3);
      };
      if (i == 0) {
        add();
      } else {
        workers.emplace_back(add);
      }
    }
    for (auto& worker : workers) worker.join();
    ::raise(SIGTERM);
    ::_exit(4);  // not reached: the handler ends the process
  }

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  for (const auto& path : temporaries) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace zorv
