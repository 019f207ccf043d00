// OutputFile: an output is either complete or absent. Until commit the
// destination is as it was; a discarded output leaves nothing behind; links
// are followed or replaced as the mode says; special files are written in
// place; an existing file whose inode holds what a rename would lose takes
// the bytes into that inode on commit.
#include "zorv/output_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using drm::test::pattern_bytes;
using drm::test::read_file;
using drm::test::TempDir;
using drm::test::write_file;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void write_text(OutputFile& out, std::string_view text) {
  ASSERT_TRUE(drm::write_all(out.output(), bytes(text)));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFileTest, ReplacesOnlyOnCommitAndLeavesNothingOtherwise) {
  TempDir dir;
  const auto path = dir / "out.bin";
  write_file(path, std::string("old"));
  ::chmod(path.c_str(), 0640);

  {
    auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
    ASSERT_TRUE(out) << out.error().text();
    write_text(*out, "new, but never committed");
    const std::string temporary = out->temporary().filename().string();
    EXPECT_TRUE(temporary.starts_with(".out.bin.") && temporary.ends_with(".tmp")) << temporary;
    EXPECT_EQ(read_file(path), bytes("old"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(read_file(path), bytes("old"));

  auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
  ASSERT_TRUE(out);
  write_text(*out, "new");
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(read_file(path), bytes("new"));
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(OutputFileTest, LinksAndSpecialFilesByMode) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "sub/target", std::string("old"));
  fs::create_symlink("sub/target", dir / "link");
  fs::create_symlink("link", dir / "chain");
  fs::create_symlink("sub/missing", dir / "dangling");
  write_file(dir / "multi", std::string("old"));
  fs::create_hard_link(dir / "multi", dir / "other-name");

  // zorv-pkg: the file at the end of the links is replaced, links stay.
  for (const char* name : {"link", "chain"}) {
    auto out = OutputFile::create(dir / name, OutputMode::ReplaceTarget);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->destination(), dir / "sub/target");
    write_text(*out, name);
    ASSERT_TRUE(out->commit());
    EXPECT_TRUE(fs::is_symlink(dir / name));
    EXPECT_EQ(read_file(dir / "sub/target"), bytes(name));
  }
  {
    auto out = OutputFile::create(dir / "dangling", OutputMode::ReplaceTarget);
    ASSERT_TRUE(out);
    write_text(*out, "made");
    ASSERT_TRUE(out->commit());
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_file(dir / "sub/missing"), bytes("made"));
  }
  // A file with two names takes the bytes on commit: both names see them.
  {
    auto out = OutputFile::create(dir / "multi", OutputMode::ReplaceTarget);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->copies_in());
    write_text(*out, "in place");
    EXPECT_EQ(read_file(dir / "other-name"), bytes("old"));
    ASSERT_TRUE(out->commit());
    EXPECT_EQ(read_file(dir / "other-name"), bytes("in place"));
  }
  // zorv-unpack --force: the link itself is replaced, never its target.
  {
    auto out = OutputFile::create(dir / "link", OutputMode::ReplaceName);
    ASSERT_TRUE(out);
    write_text(*out, "plain");
    ASSERT_TRUE(out->commit());
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "link"), bytes("plain"));
    EXPECT_EQ(read_file(dir / "sub/target"), bytes("chain"));
  }
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = OutputFile::create(fifo, OutputMode::ReplaceName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNotReplaceableText);
}

// An existing file that a rename would change in a way one can tell (a
// second name, its owner and group, an extended attribute such as an ACL)
// takes the new bytes into its own inode, and only on commit; one that a
// rename cannot tell apart is replaced. Either way a discarded output
// leaves the old bytes under every name.
TEST(OutputFileTest, AnExistingFileKeepsWhatARenameWouldLose) {
  const struct {
    const char* what;
    OutputMode mode;
    // Gives the file at `path` its trait; false when this system cannot.
    std::function<bool(const fs::path& path)> prepare;
    bool copies;
  } cases[] = {
      {"one link, the caller's", OutputMode::ReplaceTarget, [](const fs::path&) { return true; },
       false},
      {"a second link", OutputMode::ReplaceTarget,
       [](const fs::path& path) {
         fs::create_hard_link(path, path.parent_path() / "twin");
         return true;
       },
       true},
      {"a second link, name replaced", OutputMode::ReplaceName,
       [](const fs::path& path) {
         fs::create_hard_link(path, path.parent_path() / "twin");
         return true;
       },
       true},
      {"owned by nobody:nogroup", OutputMode::ReplaceTarget,
       [](const fs::path& path) { return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0; },
       true},
      {"another group", OutputMode::ReplaceName,
       [](const fs::path& path) { return ::geteuid() == 0 && ::chown(path.c_str(), 0, 65534) == 0; },
       true},
      {"an extended attribute", OutputMode::ReplaceTarget,
       [](const fs::path& path) {
         return ::setxattr(path.c_str(), "user.zorv-test", "1", 1, 0) == 0;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "out.bin";
    write_file(path, std::string("old"));
    ::chmod(path.c_str(), 0640);
    if (!c.prepare(path)) {
      std::cout << "  (skipped '" << c.what << "': not possible here)\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto names = names_in(dir.path());
    {
      auto out = OutputFile::create(path, c.mode);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->copies_in(), c.copies);
      write_text(*out, "new, never committed");
    }
    EXPECT_EQ(read_file(path), bytes("old"));
    EXPECT_EQ(names_in(dir.path()), names);

    auto out = OutputFile::create(path, c.mode);
    ASSERT_TRUE(out);
    write_text(*out, "new");
    EXPECT_EQ(read_file(path), bytes("old"));
    ASSERT_TRUE(out->commit());
    EXPECT_EQ(read_file(path), bytes("new"));
    if (fs::exists(dir / "twin")) {
      EXPECT_EQ(read_file(dir / "twin"), bytes("new"));
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.copies);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir.path()), names);
  }
}

// Sets or clears the inode flags `flags` (FS_IMMUTABLE_FL, FS_APPEND_FL)
// of `path`; false where this file system or this process cannot.
bool set_inode_flags(const fs::path& path, int flags, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int current = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
  if (done) {
    current = on ? (current | flags) : (current & ~flags);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
  }
  ::close(fd);
  return done;
}

// A copy of the shell running from `path` until destroyed: the kernel may
// refuse to let a running program be written (ETXTBSY).
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& path) {
    fs::copy_file("/bin/sh", path, fs::copy_options::overwrite_existing);
    // Close-on-exec: the program must hold no write end of its own input.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_[0], 0);
      ::dup2(out[1], 1);
      ::execl(path.c_str(), "sh", "-c", "echo running; read line", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in_[0]);
    ::close(out[1]);
    // Once it says so, the program runs from the file.
    char said[8] = {};
    running_ = ::read(out[0], said, sizeof said) > 0;
    ::close(out[0]);
  }
  ~RunningProgram() {
    ::close(in_[1]);
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return running_; }

 private:
  int in_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool running_ = false;
};

// What `fn` gives when run in a child process, as "nobody" when `as_nobody`
// and this process is root.
std::string in_child(bool as_nobody, const std::function<std::string()>& fn) {
  int result[2];
  if (::pipe(result) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const std::string text = fn();
    (void)::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(result[0]);
  (void)::waitpid(child, nullptr, 0);
  return text;
}

// zorv-pkg's mode: an existing output fails exactly as opening it for
// writing would, with the same text and the file as it was, though it is
// asked without opening it; one that may be written is replaced, keeping
// its permission bits. The expectation is what the open itself gives here.
TEST(OutputFileTest, AnOutputFailsAsOpeningItForWritingWould) {
  const struct {
    const char* what;
    bool as_nobody;
    // Gives the file at `path` its trait; false when this system cannot.
    std::function<bool(const fs::path& path)> prepare;
    bool run_it;  // the file is a program running meanwhile
    // The question asked instead of opening does not see this trait: the
    // rename refuses it, with the error the open gives.
    bool refused_by_rename;
  } cases[] = {
      // Its own file: a rename would keep owner and group, so only the
      // question stops it.
      {"write-protected, as its owner nobody", true,
       [](const fs::path& path) {
         return ::geteuid() != 0 || ::chown(path.c_str(), 65534, 65534) == 0;
       },
       false, false},
      {"write-protected, as root", false, [](const fs::path&) { return ::geteuid() == 0; }, false,
       false},
      {"immutable", false,
       [](const fs::path& path) { return set_inode_flags(path, FS_IMMUTABLE_FL, true); }, false,
       false},
      {"append-only", false,
       [](const fs::path& path) { return set_inode_flags(path, FS_APPEND_FL, true); }, false, true},
      {"a running program", false, [](const fs::path&) { return true; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const auto path = dir / "out.bin";
    std::optional<RunningProgram> program;
    if (c.run_it) {
      program.emplace(path);
      ASSERT_TRUE(program->running());
    } else {
      write_file(path, std::string("old"));
    }
    const auto old_bytes = read_file(path);
    ::chmod(path.c_str(), c.run_it ? 0555 : 0444);
    if (!c.prepare(path)) {
      std::cout << "  (skipped '" << c.what << "': not possible here)\n";
      continue;
    }
    const std::string opened = in_child(c.as_nobody, [&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return drm::IoError::from_os(errno).text();
      ::close(fd);
      return std::string("ok");
    });
    const std::string outcome = in_child(c.as_nobody, [&] {
      auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
      if (!out) return "create: " + out.error().text();
      if (!drm::write_all(out->file(), bytes("new"))) return std::string("write failed");
      if (auto committed = out->commit(); !committed) return "commit: " + committed.error().text();
      return std::string("ok");
    });
    set_inode_flags(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    if (opened == "ok") {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(read_file(path), bytes("new"));
      EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(c.run_it ? 0555 : 0444));
    } else {
      EXPECT_EQ(outcome, (c.refused_by_rename ? "commit: " : "create: ") + opened);
      EXPECT_EQ(read_file(path), old_bytes);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST(OutputFileTest, CreateNewNeverReplacesAnything) {
  TempDir dir;
  fs::create_symlink("missing", dir / "dangling");
  auto refused = OutputFile::create(dir / "dangling", OutputMode::CreateNew);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), drm::ErrorKind::AlreadyExists);

  // A file that appears while the output is written is not replaced.
  auto out = OutputFile::create(dir / "new", OutputMode::CreateNew);
  ASSERT_TRUE(out);
  write_text(*out, "late");
  write_file(dir / "new", std::string("first"));
  auto committed = out->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), drm::ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "new"), bytes("first"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "new"}));
}

// A small file system of its own, mounted below a temporary folder (root
// only): where running out of room can be made to happen.
class ScratchMount {
 public:
  // A fresh ext2 file system of 16 MiB on a loop device, made with the
  // mkfs.ext2 options `options` ("-N 16", say): ext2 cannot reserve space
  // (no fallocate), which is where a copy into an existing file must find
  // its blocks by writing. Empty when it could be made; else why not.
  std::string make_ext2(const std::string& options = {}) {
    if (::geteuid() != 0) return "mounting a loop device needs root";
    if (std::system("command -v mkfs.ext2 >/dev/null 2>&1") != 0) {
      return "mkfs.ext2 is missing (e2fsprogs)";
    }
    const auto image = dir_ / "ext2.img";
    fs::create_directory(mount_);
    write_file(image, std::string());
    fs::resize_file(image, 16u << 20);
    const std::string mkfs = "mkfs.ext2 -q -F " + options + " '" + image.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) return "mkfs.ext2 failed";
    const std::string mount = "mount -t ext2 -o loop '" + image.string() + "' '" +
                              mount_.string() + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) return "no loop device could be mounted here";
    mounted_ = true;
    return {};
  }
  ~ScratchMount() {
    if (mounted_) (void)std::system(("umount '" + mount_.string() + "'").c_str());
  }
  const fs::path& path() const { return mount_; }

 private:
  TempDir dir_;
  fs::path mount_ = dir_ / "mnt";
  bool mounted_ = false;
};

// Writes `bytes` at `offset` of `path` (created when missing, never
// truncated), so that what lies before a first write is a hole.
void write_at(const fs::path& path, const std::vector<std::uint8_t>& bytes, off_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Takes every free block of the file system at `folder`.
void fill_up(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> block(4096, 0xAA);
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (std::size_t n = 512; n > 0; n /= 2) {
    while (::write(fd, block.data(), n) > 0) {
    }
  }
  ::close(fd);
}

// An output with a second link takes the new bytes into its inode. Where
// the disk cannot hold them, every name keeps the old bytes and the file
// fails saying so; where it can, both names get the new ones.
TEST(OutputFileTest, ACopyInThatRunsOutOfSpaceKeepsTheOldBytesUnderEveryName) {
  const struct {
    const char* what;
    bool sparse;            // the old file has a hole in its middle
    bool fill_before_commit;  // nothing is free any more when the copy starts
    std::size_t new_size;
    bool fits;
  } cases[] = {
      {"fits beside the old file", false, false, 2'000'000, true},
      {"larger than what is left", false, false, 8'000'000, false},
      {"same length, over an old hole, disk full", true, true, 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchMount disk;
    if (const std::string why = disk.make_ext2(); !why.empty()) GTEST_SKIP() << why;
    const auto path = disk.path() / "out.bin";
    std::vector<std::uint8_t> old_bytes = pattern_bytes(1'000'000, 1);
    if (c.sparse) {
      std::fill(old_bytes.begin() + 100'000, old_bytes.begin() + 900'000, 0);
      write_at(path, std::vector<std::uint8_t>(old_bytes.begin(), old_bytes.begin() + 100'000), 0);
      write_at(path, std::vector<std::uint8_t>(old_bytes.begin() + 900'000, old_bytes.end()),
               900'000);
    } else {
      write_file(path, old_bytes);
    }
    fs::create_hard_link(path, disk.path() / "twin");
    const std::vector<std::uint8_t> new_bytes = pattern_bytes(c.new_size, 2);

    auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->copies_in());
    ASSERT_TRUE(drm::write_all(out->output(), new_bytes));
    if (c.fill_before_commit) fill_up(disk.path());
    auto committed = out->commit();
    if (c.fill_before_commit) fs::remove(disk.path() / "filler");

    const auto& expected = c.fits ? new_bytes : old_bytes;
    if (c.fits) {
      EXPECT_TRUE(committed) << committed.error().text();
    } else {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind(), drm::ErrorKind::StorageFull);
      EXPECT_EQ(committed.error().text(),
                "not enough disk space to copy the new bytes into the existing file, which keeps "
                "its old bytes: No space left on device");
    }
    EXPECT_TRUE(read_file(path) == expected);
    EXPECT_TRUE(read_file(disk.path() / "twin") == expected);
    EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"lost+found", "out.bin", "twin"}));
  }
}

// Holds back the releasing thread while a test runs, so that what waits for
// it shows.
class SlowRelease {
 public:
  SlowRelease() {
    set_release_hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  }
  ~SlowRelease() {
    wait_for_released_files();
    set_release_hook(nullptr);
  }
};

// Takes every free inode of the file system at `folder` but `spare`.
void use_up_inodes(const fs::path& folder, int spare) {
  std::vector<fs::path> made;
  for (;;) {
    const auto path = folder / ("inode" + std::to_string(made.size()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) break;
    ::close(fd);
    made.push_back(path);
  }
  ASSERT_GE(made.size(), static_cast<std::size_t>(spare));
  for (int i = 0; i < spare; ++i) fs::remove(made[made.size() - 1 - i]);
}

// On ext4 (and ext2) the file a rename replaces is closed later on another
// thread, but its room is back before the next output needs it: before its
// first byte is written (blocks), and when its temporary file cannot be
// made for want of an inode. Each case replaces two outputs on a file
// system with room for just one more than there is.
TEST(OutputFileTest, TheRoomOfAReplacedOutputIsBackBeforeTheNextOutputNeedsIt) {
  const struct {
    const char* what;
    bool blocks;  // short of blocks, else of inodes
  } cases[] = {{"blocks", true}, {"inodes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchMount disk;
    if (const std::string why = disk.make_ext2(c.blocks ? "" : "-N 16"); !why.empty()) {
      GTEST_SKIP() << why;
    }
    const std::size_t size = c.blocks ? 3'000'000 : 1000;
    const auto first = disk.path() / "first.bin";
    const auto second = disk.path() / "second.bin";
    write_file(first, pattern_bytes(size, 1));
    write_file(second, pattern_bytes(size, 2));
    if (c.blocks) {
      // Room for one new output and half of another.
      fill_up(disk.path());
      const auto filler = disk.path() / "filler";
      fs::resize_file(filler, fs::file_size(filler) - size * 3 / 2);
    } else {
      use_up_inodes(disk.path(), 1);
    }
    const SlowRelease slow;
    for (const auto& path : {first, second}) {
      const std::vector<std::uint8_t> new_bytes = pattern_bytes(size, 3);
      auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
      ASSERT_TRUE(out) << out.error().text();
      auto written = drm::write_all(out->output(), new_bytes);
      ASSERT_TRUE(written) << written.error().text();
      auto committed = out->commit();
      ASSERT_TRUE(committed) << committed.error().text();
      EXPECT_TRUE(read_file(path) == new_bytes);
    }
  }
}

// A lock on the existing output held by another process makes the copy-in
// wait a bounded time, say it waits, then fail with the old bytes in place.
TEST(OutputFileTest, ALockHeldElsewhereFailsTheCopyInAfterABoundedWait) {
  TempDir dir;
  const auto path = dir / "out.bin";
  write_file(path, std::string("old"));
  fs::create_hard_link(path, dir / "twin");

  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    // Read-only is enough to hold the lock.
    const int fd = ::open(path.c_str(), O_RDONLY);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)::write(locked[1], &ok, 1);
    char end;
    (void)::read(release[0], &end, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  int waits = 0;
  {
    auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
    ASSERT_TRUE(out);
    write_text(*out, "new");
    out->set_lock_wait(std::chrono::milliseconds(300), [&waits] { ++waits; });
    auto committed = out->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), drm::ErrorKind::WouldBlock);
    EXPECT_EQ(committed.error().text(),
              "the existing output stays as it was: the file is locked by another process "
              "(flock); gave up after waiting 300 ms");
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(read_file(path), bytes("old"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.bin", "twin"}));

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
  ASSERT_TRUE(out);
  write_text(*out, "new");
  out->set_lock_wait(std::chrono::milliseconds(300), [&waits] { ++waits; });
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(read_file(dir / "twin"), bytes("new"));
}

// An output in a folder this process may not write waits in the system's
// temporary folder; when that cannot take it either, the message names
// both places. Run in a child that is not root (root writes anywhere).
TEST(OutputFileTest, AnUnwritableFolderFallsBackToTmpdirAndNamesIt) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directory(dir / "ro");
  fs::create_directory(dir / "tmp");
  ::chmod((dir / "tmp").c_str(), 0777);
  const auto path = dir / "ro" / "out.bin";
  write_file(path, std::string("old"));
  ::chmod(path.c_str(), 0666);
  ::chmod((dir / "ro").c_str(), 0555);

  const struct {
    std::string tmpdir;
    std::string outcome;  // the error's text, or "ok"
  } cases[] = {
      {"/nonexistent",
       "the output's folder cannot take the temporary file: Permission denied (os error 13); nor "
       "can TMPDIR \"/nonexistent\": No such file or directory (os error 2)"},
      {(dir / "tmp").string(), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const std::string text = in_child(true, [&] {
      ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
      auto out = OutputFile::create(path, OutputMode::ReplaceTarget);
      if (!out) return out.error().text();
      if (!drm::write_all(out->output(), bytes("new")) || !out->commit()) {
        return std::string("the copy-in failed");
      }
      return std::string("ok");
    });
    EXPECT_EQ(text, c.outcome);
    EXPECT_EQ(read_file(path), bytes(c.outcome == "ok" ? "new" : "old"));
    EXPECT_EQ(names_in(dir / "ro"), std::vector<std::string>{"out.bin"});
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

// The folder-handle form stays in the folder it was given: the folder's
// path swapped for a link to another folder meanwhile changes nothing, a
// link at the output's name is replaced (never followed), the mode bits
// are those asked for, and an output not committed leaves nothing.
TEST(OutputFileTest, FolderHandleFormStaysInItsFolder) {
  TempDir dir;
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "outside.bin", std::string("keep me"));
  fs::create_symlink(dir / "outside.bin", dir / "tree" / "link.bin");
  Fd folder(::open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  {
    auto dropped = OutputFile::create_at(folder.get(), dir / "tree", "dropped.bin", std::nullopt);
    ASSERT_TRUE(dropped) << dropped.error().text();
    write_text(*dropped, "never committed");
  }
  auto out = OutputFile::create_at(folder.get(), dir / "tree", "link.bin", 0640);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->destination(), dir / "tree" / "link.bin");
  const std::string temporary = out->temporary().filename().string();
  EXPECT_TRUE(temporary.starts_with(".link.bin.") && temporary.ends_with(".tmp")) << temporary;
  folder = Fd();  // the output holds the folder itself
  write_text(*out, "new");
  fs::rename(dir / "tree", dir / "parked");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tree");
  ASSERT_TRUE(out->commit());

  EXPECT_EQ(read_file(dir / "parked" / "link.bin"), bytes("new"));
  EXPECT_FALSE(fs::is_symlink(dir / "parked" / "link.bin"));
  EXPECT_EQ(fs::status(dir / "parked" / "link.bin").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(read_file(dir / "outside.bin"), bytes("keep me"));
  EXPECT_EQ(names_in(dir / "parked"), std::vector<std::string>{"link.bin"});
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A temporary file's name says the output it stands for, and whether that
// may be cut short: as OutputFile names them, whatever the output's length.
TEST(OutputFileTest, ATemporaryNameSaysWhichOutputItStandsFor) {
  TempDir dir;
  // "é" across the cut: the kept name stops before it.
  const std::string long_name = std::string(63, 'x') + "\xc3\xa9" + "tail.bin";
  for (const std::string& name : {std::string("a.bin"), long_name}) {
    SCOPED_TRACE(name);
    auto out = OutputFile::create(dir / name, OutputMode::ReplaceName);
    ASSERT_TRUE(out) << out.error().text();
    const std::string temporary = out->temporary().filename().string();
    const auto parts = temporary_name_parts(temporary);
    ASSERT_TRUE(parts) << temporary;
    EXPECT_TRUE(name.starts_with(parts->output)) << parts->output;
    EXPECT_EQ(parts->may_be_cut, parts->output != name);
    EXPECT_TRUE(is_temporary_name(temporary, name));
    EXPECT_FALSE(is_temporary_name(temporary, "other.bin"));
  }
  for (const std::string& name :
       {std::string(".a.bin.0123456789AB.tmp"), std::string(".a.bin.0123456789a.tmp"),
        std::string("a.bin.0123456789ab.tmp"), "." + std::string(65, 'x') + ".0123456789ab.tmp"}) {
    EXPECT_FALSE(temporary_name_parts(name)) << name;
  }
}

// What a cleaner (remove) and a teller (only_tell) make of a temporary
// file: a live writer's is left alone by both; an abandoned one is told
// by the teller and removed by the cleaner; a teller's own lock, shared,
// does not hide the file from another teller.
TEST(OutputFileTest, AbandonedTemporaryFilesAreToldAndRemovedLiveOnesLeftAlone) {
  const struct {
    const char* what;
    int held;  // the lock another process holds on the file, 0 for none
    TemporaryState told, removed;
  } cases[] = {
      {"abandoned", 0, TemporaryState::Abandoned, TemporaryState::Abandoned},
      {"a live writer's", LOCK_EX, TemporaryState::Live, TemporaryState::Live},
      {"being told", LOCK_SH, TemporaryState::Abandoned, TemporaryState::Live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = ".a.bin.0123456789ab.tmp";
    write_file(dir / name, std::string("partial"));
    const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // Another open file: a lock on it conflicts with ours as another
    // process's would.
    const Fd other(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    if (c.held != 0) {
      ASSERT_EQ(::flock(other.get(), c.held), 0);
    }
    const auto told = remove_abandoned_temporary(folder.get(), name, true);
    ASSERT_TRUE(told) << told.error().text();
    EXPECT_EQ(*told, c.told);
    EXPECT_TRUE(fs::exists(dir / name));
    const auto removed = remove_abandoned_temporary(folder.get(), name);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(fs::exists(dir / name), c.removed != TemporaryState::Abandoned);
  }
}

// Another process (a teller, a cleaner) may take the lock of a writer's
// new temporary file between its creation and the writer's own lock: the
// writer then removes that file itself and makes another, so that none is
// left behind. The hook takes a shared lock in that very moment.
TEST(OutputFileTest, AWriterBeatenToTheLockOfItsFileRemovesItAndMakesAnother) {
  static std::vector<fs::path> created;
  static int held = -1;
  for (const bool at_folder : {false, true}) {
    SCOPED_TRACE(at_folder ? "folder-handle form" : "path form");
    TempDir dir;
    created.clear();
    set_temporary_created_hook([](const fs::path& path) {
      created.push_back(path);
      if (held >= 0) return;
      held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (held >= 0) (void)::flock(held, LOCK_SH);
    });
    const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto out = at_folder ? OutputFile::create_at(folder.get(), dir.path(), "out.bin", std::nullopt)
                         : OutputFile::create(dir / "out.bin", OutputMode::ReplaceName);
    set_temporary_created_hook(nullptr);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_GE(held, 0);
    struct stat first {};
    ASSERT_EQ(::fstat(held, &first), 0);
    ::close(std::exchange(held, -1));
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(out->temporary(), created[1]);
    EXPECT_EQ(first.st_nlink, 0u) << "the first file is still there";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{created[1].filename().string()});
  }
}

}  // namespace
}  // namespace zorv
