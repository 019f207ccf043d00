// OutputFile: an output is either complete or absent. Until commit the
// destination is as it was; a discarded output leaves nothing behind; links
// are followed or replaced as the mode says; special files are written in
// place; an existing file whose inode holds what a rename would lose takes
// the bytes into that inode on commit.
#include "zorv/output_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using drm::test::read_file;
using drm::test::TempDir;
using drm::test::write_file;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void write_text(OutputFile& out, std::string_view text) {
  ASSERT_TRUE(drm::write_all(out.file(), bytes(text)));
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

}  // namespace
}  // namespace zorv
