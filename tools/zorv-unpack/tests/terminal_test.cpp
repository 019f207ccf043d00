// zorv-unpack on a pseudo-terminal 40 columns wide: decrypting a file with
// a name that is not ASCII shows progress once the key service has kept it
// waiting, and the final screen is exactly what the same run leaves through
// pipes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drm/file.hpp"
#include "drm/packager.hpp"
#include "key_service.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace zorv::test {
namespace {
namespace fs = std::filesystem;

TEST(UnpackTerminal, ProgressWhileDecryptingLeavesThePlainScreen) {
  drm::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "home");
  fs::create_directory(root / "work");
  drm::test::write_file(root / "home" / ".zorvconfig",
                        std::string("[default]\nid = app-1\nkey = secret-1\nenv = local\n"));

  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  const std::string name = "Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9pisode 1.bin";
  const auto content = drm::test::pattern_bytes(4 << 20);
  drm::test::write_file(root / "plain", content);
  {
    drm::Packager packager("app-1", "secret-1", "local", service.settings());
    auto in = drm::File::open_read(root / "plain");
    auto out = drm::File::create(root / "work" / (name + ".drm"));
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(packager.package(*in, *out));
  }
  drm::test::write_file(root / "work" / "junk.drm", std::string("not one of ours"));
  service.set_delay(std::chrono::milliseconds(700));

  const Invocation invocation{{"zorv-unpack", name + ".drm", "junk.drm"},
                              root / "work",
                              {"HOME=" + (root / "home").string()},
                              std::nullopt};
  const auto screen = run_in_terminal(ZORV_UNPACK_BINARY, invocation, 40);
  EXPECT_EQ(screen.status, 1);
  EXPECT_NE(screen.out.find("1/2 decrypting 4.0 MiB:"), std::string::npos)
      << "no progress was drawn:\n" << screen.out;
  EXPECT_EQ(drm::test::read_file(root / "work" / name), content);

  fs::remove(root / "work" / name);
  const auto piped = run_process(ZORV_UNPACK_BINARY, invocation);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, name + ".drm ...Done (verified)\njunk.drm\nCompleted: 1 / 2\n\n");
  EXPECT_EQ(piped.err, " ...Error: not a protected file: no header\n");
  EXPECT_EQ(screen_rows(screen.out, 40),
            screen_rows(name + ".drm ...Done (verified)\r\njunk.drm ...Error: not a protected "
                        "file: no header\r\n\r\nCompleted: 1 / 2\r\n\r\n", 40));
}

// --force over an output with a second name copies the plaintext into it:
// while another process holds its lock the terminal says so, and once the
// lock goes the screen is that of a run without progress.
TEST(UnpackTerminal, ALockWaitIsShownThenErased) {
  drm::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "home");
  fs::create_directory(root / "work");
  drm::test::write_file(root / "home" / ".zorvconfig",
                        std::string("[default]\nid = app-1\nkey = secret-1\nenv = local\n"));
  drm::test::FakeKeyService service({.api_key = "secret-1", .app_id = "app-1", .port = 9000});
  const auto content = drm::test::pattern_bytes(1000);
  drm::test::write_file(root / "plain", content);
  {
    drm::Packager packager("app-1", "secret-1", "local", service.settings());
    auto in = drm::File::open_read(root / "plain");
    auto out = drm::File::create(root / "work" / "a.bin.drm");
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(packager.package(*in, *out));
  }
  drm::test::write_file(root / "work" / "a.bin", std::string("old"));
  fs::create_hard_link(root / "work" / "a.bin", root / "twin.bin");

  LockHolder holder(root / "twin.bin");
  bool shown = false;
  const Invocation invocation{{"zorv-unpack", "--force", "a.bin.drm"},
                              root / "work",
                              {"HOME=" + (root / "home").string()},
                              std::nullopt};
  const auto screen =
      run_in_terminal(ZORV_UNPACK_BINARY, invocation, 80, [&](const std::string& so_far) {
        if (!shown && so_far.find("a.bin.drm  waiting for the lock on the existing output") !=
                          std::string::npos) {
          shown = true;
          holder.release();
        }
      });
  EXPECT_TRUE(shown) << screen.out;
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen_rows(screen.out, 80),
            screen_rows("a.bin.drm ...Done (verified)\r\n\r\nCompleted: 1 / 1\r\n\r\n", 80));
  EXPECT_EQ(drm::test::read_file(root / "twin.bin"), content);
}

}  // namespace
}  // namespace zorv::test
