// zorv-batch stopped by SIGINT with far more workers than a small register
// would hold, at moments from the first temporary file to nearly all of
// them: every temporary file goes, and the process dies by SIGINT. The
// built binary runs against a key service on port 9000 (the "local"
// environment) that keeps every worker waiting with its file open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "key_service.hpp"
#include "temp_dir.hpp"

extern char** environ;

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

pid_t start_batch(const fs::path& root, const std::string& out = "out") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text{"HOME=" + (root / "home").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
  }
  std::vector<std::string> argv_text{ZORV_BATCH_BINARY, "run", "list", "--root", "src", "--out",
                                     out, "--jobs", std::to_string(kJobs), "--report",
                                     "report.jsonl"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, ZORV_BATCH_BINARY, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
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

}  // namespace
