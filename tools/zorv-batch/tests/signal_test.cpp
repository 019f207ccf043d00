// zorv-batch stopped by SIGINT with far more workers than a small register
// would hold, at moments from the first temporary file to nearly all of
// them: every temporary file goes, and the process dies by SIGINT. The
// built binary runs against a key service on port 9000 (the "local"
// environment) that keeps every worker waiting with its file open.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "key_service.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kEntries = 240;
constexpr int kJobs = 200;

std::size_t temporaries_under(const fs::path& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) ++count;
  }
  return count;
}

pid_t start_batch(const fs::path& root) {
  const zorv::test::Invocation invocation{
      {ZORV_BATCH_BINARY, "run", "list", "--root", "src", "--out", "out", "--jobs",
       std::to_string(kJobs), "--report", "report.jsonl"},
      root,
      zorv::test::inherited_environment({"HOME=" + (root / "home").string()}),
      {}};
  try {
    return zorv::test::start_process(ZORV_BATCH_BINARY, invocation);
  } catch (const std::exception&) {
    return -1;
  }
}

// The wait status, or -1 (after SIGKILL) when the process outlives 30 s.
int wait_bounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

TEST(BatchSignalTest, SigintWithManyWorkersLeavesNoTemporaryFile) {
  drm::test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "home");
  drm::test::write_file(root / "home" / ".zorvconfig",
                        std::string("[default]\nid = app-1\nkey = secret-1\nenv = local\n"));
  std::string manifest;
  for (int i = 0; i < kEntries; ++i) {
    const std::string entry = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories((root / "src" / entry).parent_path());
    drm::test::write_file(root / "src" / entry, drm::test::pattern_bytes(4096, i));
    manifest += entry + "\n";
  }
  drm::test::write_file(root / "list", manifest);

  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  service.set_delay(std::chrono::milliseconds(3000));

  // Stopped once this many temporary files exist: while files are still
  // being created, past the 64 an earlier register held, nearly all.
  for (const std::size_t seen : {std::size_t{1}, std::size_t{20}, std::size_t{100},
                                 std::size_t{kJobs - 20}}) {
    SCOPED_TRACE("stopped after " + std::to_string(seen) + " temporary files");
    fs::remove_all(root / "out");
    const pid_t pid = start_batch(root);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (temporaries_under(root / "out") < seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGINT);
    const int status = wait_bounded(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_EQ(temporaries_under(root / "out"), 0u);
  }
}

}  // namespace
