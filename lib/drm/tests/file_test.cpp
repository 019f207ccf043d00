// The file layer over the OS: errors carry the system's code and text, create
// and create_new treat existing files as promised, and is_same_file sees
// through every way of naming one file twice.

#include "drm/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "temp_dir.hpp"

namespace drm {
namespace {

namespace fs = std::filesystem;
using test::pattern_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

template <typename T>
T must(std::expected<T, IoError> result) {
  if (!result) throw std::runtime_error("unexpected error: " + result.error().text());
  return std::move(*result);
}

TEST(FileTest, OpenReadOfMissingFileGivesOsError) {
  TempDir dir;
  auto file = File::open_read(dir / "missing");
  ASSERT_FALSE(file);
#ifndef _WIN32  // Windows words it its own way (see the Windows tests)
  EXPECT_EQ(file.error().text(), "No such file or directory (os error 2)");
#endif
  EXPECT_EQ(file.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(file.error().os_code(), 2);  // ENOENT, and ERROR_FILE_NOT_FOUND on Windows
}

TEST(FileTest, CreateTruncatesAndCreateNewRefusesExisting) {
  TempDir dir;
  const auto path = dir / "out";
  write_file(path, std::string("old content that must go"));

  auto refused = File::create_new(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(path).size(), 24u) << "create_new must not touch an existing file";

  File file = must(File::create(path));
  EXPECT_TRUE(read_file(path).empty());
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  ASSERT_TRUE(write_all(file, bytes));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(path), bytes);

  File fresh = must(File::create_new(dir / "fresh"));
  ASSERT_TRUE(fresh.close());
  EXPECT_TRUE(fs::exists(dir / "fresh"));
}

TEST(FileTest, ReadsInPiecesSeeksBackAndReportsStatus) {
  TempDir dir;
  const auto path = dir / "in";
  const auto bytes = pattern_bytes(10000);
  write_file(path, bytes);

  File file = must(File::open_read(path));
  const auto st = file.stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, bytes.size());
  EXPECT_NE(st->mtime_ns, 0);

  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      const std::size_t n = must(file.read(buffer));
      if (n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, bytes) << "pass " << pass;
    EXPECT_EQ(must(file.seek(0)), 0u);
  }
  EXPECT_EQ(must(file.seek(9999)), 9999u);
  std::vector<std::uint8_t> one(8);
  EXPECT_EQ(must(file.read(one)), 1u);
  EXPECT_EQ(one[0], bytes[9999]);
}

TEST(FileTest, WriteToFullDeviceGivesOsError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  File file = must(File::create("/dev/full"));
  const auto bytes = pattern_bytes(100);
  auto written = write_all(file, bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(written.error().kind(), ErrorKind::StorageFull);
}

TEST(FileTest, IsSameFileSeesThroughLinksAndDotDot) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const auto path = dir / "sub" / "file";
  write_file(path, std::string("x"));
  write_file(dir / "other", std::string("x"));
  fs::create_hard_link(path, dir / "hard");
  // Windows lets only privileged users make symbolic links.
  std::error_code no_symlink;
  fs::create_symlink(path, dir / "soft", no_symlink);
  File file = must(File::open_read(path));

  struct Case {
    fs::path path;
    bool same;
  };
  const Case cases[] = {
      {path, true},
      {dir / "hard", true},
      {dir / "soft", true},
      {dir / "sub" / ".." / "sub" / "file", true},
      {dir / "sub" / "." / "file", true},
      {dir / "other", false},
      {dir / "sub", false},
      {dir / "missing", false},
  };
  for (const auto& c : cases) {
    if (no_symlink && c.path == dir / "soft") continue;
    EXPECT_EQ(is_same_file(file, c.path), c.same) << c.path;
  }
}

TEST(FileTest, NewFilesGetMode0666LessUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "no umask or permission bits on Windows";
#else
  TempDir dir;
  const mode_t saved = ::umask(0);
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{027}}) {
    ::umask(mask);
    const auto a = dir / ("create-" + std::to_string(mask));
    const auto b = dir / ("create-new-" + std::to_string(mask));
    {
      File f = must(File::create(a));
      File g = must(File::create_new(b));
    }
    for (const auto& p : {a, b}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << p << " umask " << std::oct << mask;
    }
  }
  ::umask(saved);
#endif
}

}  // namespace
}  // namespace drm
