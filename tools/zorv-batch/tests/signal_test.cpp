// zorv-batch stopped by SIGINT with far more workers than a small register
// would hold, at moments from the first temporary file to nearly all of
// them: every temporary file goes, and the process dies by SIGINT. The
// built binary runs against a key service on port 9000 (the "local"
// environment) that keeps every worker waiting with its file open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Temporary files below the open folder `dir`, walked through folder
// handles so that no path length limits the depth.
std::size_t temporaries_at(int dir) {
  const int own = ::dup(dir);
  if (own < 0) return 0;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    ::close(own);
    return 0;
  }
  std::size_t count = 0;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (item->d_type == DT_DIR) {
      const int sub = ::openat(::dirfd(listing), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) continue;
      count += temporaries_at(sub);
      ::close(sub);
    } else if (name.starts_with(".") && name.ends_with(".tmp")) {
      ++count;
    }
  }
  ::closedir(listing);
  return count;
}

std::size_t temporaries_under(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  const std::size_t count = temporaries_at(fd);
  ::close(fd);
  return count;
}

pid_t start_batch(const fs::path& root, const std::string& out = "out",
                  const std::string& err = "") {
  const zorv::test::Invocation invocation{
      {ZORV_BATCH_BINARY, "run", "list", "--root", "src", "--out", out, "--jobs",
       std::to_string(kJobs), "--report", "report.jsonl"},
      root,
      zorv::test::inherited_environment({"HOME=" + (root / "home").string()}),
      {}};
  zorv::test::Streams streams;
  if (!err.empty()) {
    streams.err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (streams.err < 0) return -1;
  }
  pid_t pid = -1;
  try {
    pid = zorv::test::start_process(ZORV_BATCH_BINARY, invocation, streams);
  } catch (const std::exception&) {
    pid = -1;
  }
  if (streams.err >= 0) ::close(streams.err);
  return pid;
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

void write_profile(const fs::path& root) {
  fs::create_directory(root / "home");
  drm::test::write_file(root / "home" / ".zorvconfig",
                        std::string("[default]\nid = app-1\nkey = secret-1\nenv = local\n"));
}

// Waits (at most 30 s) until at least `count` temporary files are under `dir`.
void wait_for_temporaries(const fs::path& dir, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (temporaries_under(dir) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(BatchSignalTest, SigintWithManyWorkersLeavesNoTemporaryFile) {
  drm::test::TempDir dir;
  const fs::path root = dir.path();
  write_profile(root);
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
    wait_for_temporaries(root / "out", seen);
    ::kill(pid, SIGINT);
    const int status = wait_bounded(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_EQ(temporaries_under(root / "out"), 0u);
  }
}

// An output deeper than any path the system opens (its temporary file's
// path 4096 bytes or longer, reached through folder handles) is cleaned on
// a stop signal too.
TEST(BatchSignalTest, SigintRemovesATemporaryFileBeyondThePathLimit) {
  drm::test::TempDir dir;
  const fs::path root = dir.path();
  write_profile(root);
  const std::string step(200, 'd');
  std::string entry;
  for (int i = 0; i < 16; ++i) entry += step + "/";
  entry += "f.bin";
  std::string out;
  for (int i = 0; i < 5; ++i) out += step + "/";
  out += "out";
  ASSERT_GE((root / out / entry).native().size(), 4096u);
  fs::create_directories((root / "src" / entry).parent_path());
  drm::test::write_file(root / "src" / entry, drm::test::pattern_bytes(4096, 1));
  drm::test::write_file(root / "list", entry + "\n");
  fs::create_directories(root / out);

  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  service.set_delay(std::chrono::milliseconds(3000));
  const pid_t pid = start_batch(root, out);
  ASSERT_GT(pid, 0);
  wait_for_temporaries(root / out, 1);
  ASSERT_EQ(temporaries_under(root / out), 1u);
  ::kill(pid, SIGINT);
  const int status = wait_bounded(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_EQ(temporaries_under(root / out), 0u);
}

// A run killed outright leaves its temporary files (the output's and the
// report's); the next run removes them and says so, but keeps one whose
// writer still holds its lock (here this test process, as a twin of the
// run alive on another node would).
TEST(BatchSignalTest, NextRunRemovesAKilledRunsTemporaryFilesButNotALiveWriters) {
  drm::test::TempDir dir;
  const fs::path root = dir.path();
  write_profile(root);
  fs::create_directories(root / "src");
  drm::test::write_file(root / "src" / "a.bin", drm::test::pattern_bytes(4096, 1));
  drm::test::write_file(root / "list", std::string("a.bin\n"));
  fs::create_directories(root / "out");
  const fs::path live = root / "out" / ".b.bin.0123456789ab.tmp";
  const int live_fd = ::open(live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  service.set_delay(std::chrono::milliseconds(3000));
  const pid_t killed = start_batch(root);
  ASSERT_GT(killed, 0);
  wait_for_temporaries(root / "out", 2);
  ::kill(killed, SIGKILL);
  EXPECT_EQ(WTERMSIG(wait_bounded(killed)), SIGKILL);
  EXPECT_EQ(temporaries_under(root / "out"), 2u);
  EXPECT_EQ(temporaries_under(root), 3u);  // with the report's

  service.set_delay(std::chrono::milliseconds(0));
  const pid_t next = start_batch(root);
  ASSERT_GT(next, 0);
  const int status = wait_bounded(next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(temporaries_under(root), 1u);
  const auto report = drm::test::read_file(root / "report.jsonl");
  EXPECT_NE(std::string(report.begin(), report.end()).find("\"leftovers_removed\":2"),
            std::string::npos);
  ::close(live_fd);
}

// A run stopped by SIGINT still writes its report (through its temporary
// file): the entries finished so far and a summary saying it was
// interrupted; it prints its closing line and dies by SIGINT.
TEST(BatchSignalTest, SigintWritesTheReportOfWhatFinished) {
  drm::test::TempDir dir;
  const fs::path root = dir.path();
  write_profile(root);
  fs::create_directories(root / "src");
  std::string manifest;
  for (const char* name : {"a.bin", "b.bin"}) {
    drm::test::write_file(root / "src" / name, drm::test::pattern_bytes(4096, 1));
    manifest += std::string(name) + "\n";
  }
  drm::test::write_file(root / "list", manifest);
  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  const pid_t first = start_batch(root);
  ASSERT_GT(first, 0);
  ASSERT_EQ(wait_bounded(first), 0);

  // Two entries up to date (skipped at once), three kept waiting.
  for (const char* name : {"c.bin", "d.bin", "e.bin"}) {
    drm::test::write_file(root / "src" / name, drm::test::pattern_bytes(4096, 2));
    manifest += std::string(name) + "\n";
  }
  drm::test::write_file(root / "list", manifest);
  service.set_delay(std::chrono::milliseconds(3000));
  const pid_t pid = start_batch(root, "out", (root / "err.txt").string());
  ASSERT_GT(pid, 0);
  wait_for_temporaries(root / "out", 3);
  // And the two skipped entries in the report being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool both = false; !both && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& item : fs::directory_iterator(root)) {
      if (!item.path().filename().string().starts_with(".report.jsonl.")) continue;
      const auto text = drm::test::read_file(item.path());
      both = std::count(text.begin(), text.end(), '\n') >= 2;
    }
    if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  const int status = wait_bounded(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;

  const auto bytes = drm::test::read_file(root / "report.jsonl");
  const std::string report(bytes.begin(), bytes.end());
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;
  for (const char* line : {"{\"path\":\"a.bin\",\"status\":\"skipped\"",
                           "\n{\"path\":\"b.bin\",\"status\":\"skipped\"",
                           "\"interrupted\":true"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << " in " << report;
  }
  const auto err = drm::test::read_file(root / "err.txt");
  EXPECT_NE(std::string(err.begin(), err.end()).find("0 done, 2 skipped"), std::string::npos);
  EXPECT_EQ(temporaries_under(root), 0u);
}

}  // namespace
