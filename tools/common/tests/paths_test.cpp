// Joining names, written-path equality (text only, no file system), and
// the output directory's creation with its errors.
#include "zorv/paths.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "temp_dir.hpp"

// The separator output naming joins with: the platform's own.
#ifdef _WIN32
#define SEP "\\"
#else
#define SEP "/"
#endif

namespace zorv {
namespace {
namespace fs = std::filesystem;

TEST(JoinPathText, SeparatorOnlyWhereNeeded) {
  EXPECT_EQ(join_path_text("out", "a.mp4"), "out" SEP "a.mp4");
  EXPECT_EQ(join_path_text("out/", "a.mp4"), "out/a.mp4");
  EXPECT_EQ(join_path_text("", "a.mp4"), "a.mp4");
}

TEST(SamePath, ComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a//b", "a/b", true},
      {"a/b/", "a/b", true},
      {"a/./b", "a/b", true},
      {"a/b/.", "a/b", true},
#ifndef _WIN32  // "//a" begins a UNC path on Windows
      {"/a/b", "//a///b/", true},
#endif
      {"./a", "./a", true},
      {"./a", "a", false},
      {"./a", "./././a", true},
      {"A/b", "a/b", false},
      {"a/../b", "b", false},
      {"a/..", "a/..", true},
      {"/a", "a", false},
      {"", "", true},
      {".", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

TEST(CreateDirAll, MakesEveryMissingParent) {
  drm::test::TempDir dir;
  const fs::path deep = dir / "a/b/./c/";
  ASSERT_TRUE(create_dir_all(deep).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // An existing directory is fine, also behind a link; an empty path is
  // left alone.
  EXPECT_TRUE(create_dir_all(dir / "a/b/c").has_value());
  std::error_code no_symlink;  // Windows lets only privileged users make them
  fs::create_directory_symlink(dir / "a", dir / "link", no_symlink);
  if (!no_symlink) {
    EXPECT_TRUE(create_dir_all(dir / "link/b").has_value());
  }
  EXPECT_TRUE(create_dir_all(fs::path()).has_value());
  EXPECT_TRUE(create_dir_all(dir / "x/..").has_value());
}

TEST(CreateDirAll, PathsEndingInDotComponents) {
  // mkdir("new/.") fails while "new" is missing; the whole tree is made all
  // the same.
  drm::test::TempDir dir;
  const struct {
    const char* given;
    const char* made;
  } cases[] = {
      {"newdir/.", "newdir"},
      {"./m1//m2/./", "m1/m2"},
      {"ex/sub/.", "ex/sub"},
      {"d1/./././", "d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto made = create_dir_all(dir.path().string() + "/" + c.given);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_TRUE(fs::is_directory(dir / c.made));
  }
}

TEST(CreateDirAll, FailsWithTheFailingCallsError) {
#ifdef _WIN32
  GTEST_SKIP() << "errno texts, symbolic links and permission bits are POSIX; "
                  "the Windows tests check the system's own codes";
#else
  drm::test::TempDir dir;
  drm::test::write_file(dir / "file", std::string("x"));
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  const struct {
    fs::path path;
    std::string text;
  } cases[] = {
      {dir / "file", "File exists (os error 17)"},
      {dir / "file/sub/deeper", "Not a directory (os error 20)"},
      {dir / "dangling/sub", "File exists (os error 17)"},
  };
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto made = create_dir_all(c.path);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.text);
  }
  if (geteuid() != 0) {  // root may write anywhere
    const auto made = create_dir_all(dir / "locked/a/b");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "Permission denied (os error 13)");
  }
#endif
}

TEST(CreateDirAll, RootThatCannotBeMade) {
  // No real POSIX root is ever missing, so a stand-in mkdir reports every
  // path as missing, as a drive that does not exist would be on Windows.
  std::vector<std::string> tried;
  const MakeDirectory missing = [&](const fs::path& path) {
    tried.push_back(path.string());
    return std::make_error_code(std::errc::no_such_file_or_directory);
  };
  const auto made = create_dir_all("/x/y", missing);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), "failed to create whole tree");
  EXPECT_EQ(made.error().kind(), drm::ErrorKind::Uncategorized);
  // The path is tried as the platform spells it.
  EXPECT_EQ(tried, (std::vector<std::string>{SEP "x" SEP "y", SEP "x", SEP}));

  // A relative path ends at the current directory, which exists: the
  // missing leaf's own error comes back.
  tried.clear();
  const auto relative = create_dir_all("zorv-missing-x/y", missing);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().os_code(), 2);
#ifndef _WIN32
  EXPECT_EQ(relative.error().text(), "No such file or directory (os error 2)");
#endif
}

}  // namespace
}  // namespace zorv
