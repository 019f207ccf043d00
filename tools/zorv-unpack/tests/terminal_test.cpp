// zorv-unpack on a pseudo-terminal 40 columns wide: decrypting a file with
// a name that is not ASCII shows progress once the key service has kept it
// waiting, and the final screen is exactly what the same run leaves through
// pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drm/file.hpp"
#include "drm/packager.hpp"
#include "key_service.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace zorv::test {
namespace {
namespace fs = std::filesystem;

// A home with a profile for the fake key service on port 9000, and a
// working folder to unpack in.
class UnpackTerminal : public ::testing::Test {
 protected:
  UnpackTerminal() {
    fs::create_directory(root_ / "home");
    fs::create_directory(root_ / "work");
    drm::test::write_file(root_ / "home" / ".zorvconfig",
                          std::string("[default]\nid = app-1\nkey = secret-1\nenv = local\n"));
  }

  // Packages `content` into the working folder as `name`.
  void package_as(const std::string& name, const std::vector<std::uint8_t>& content) {
    drm::test::write_file(root_ / "plain", content);
    drm::Packager packager("app-1", "secret-1", "local", service_.settings());
    auto in = drm::File::open_read(root_ / "plain");
    auto out = drm::File::create(root_ / "work" / name);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(packager.package(*in, *out));
  }

  // zorv-unpack with `args` in the working folder, with that home.
  Invocation unpack(std::vector<std::string> args) const {
    args.insert(args.begin(), "zorv-unpack");
    return {std::move(args), root_ / "work", {"HOME=" + (root_ / "home").string()}, std::nullopt};
  }

  drm::test::TempDir dir_;
  const fs::path root_ = fs::canonical(dir_.path());
  drm::test::FakeKeyService service_{{.api_key = "secret-1", .app_id = "app-1", .port = 9000}};
};

TEST_F(UnpackTerminal, ProgressWhileDecryptingLeavesThePlainScreen) {
  const std::string name = "Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9pisode 1.bin";
  const auto content = drm::test::pattern_bytes(4 << 20);
  package_as(name + ".drm", content);
  drm::test::write_file(root_ / "work" / "junk.drm", std::string("not one of ours"));
  service_.set_delay(std::chrono::milliseconds(700));

  const Invocation invocation = unpack({name + ".drm", "junk.drm"});
  const auto screen = run_in_terminal(ZORV_UNPACK_BINARY, invocation, 40);
  EXPECT_EQ(screen.status, 1);
  EXPECT_NE(screen.out.find("1/2 decrypting 4.0 MiB:"), std::string::npos)
      << "no progress was drawn:\n" << screen.out;
  EXPECT_EQ(drm::test::read_file(root_ / "work" / name), content);

  fs::remove(root_ / "work" / name);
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
TEST_F(UnpackTerminal, ALockWaitIsShownThenErased) {
  const auto content = drm::test::pattern_bytes(1000);
  package_as("a.bin.drm", content);
  drm::test::write_file(root_ / "work" / "a.bin", std::string("old"));
  fs::create_hard_link(root_ / "work" / "a.bin", root_ / "twin.bin");

  LockHolder holder(root_ / "twin.bin");
  bool shown = false;
  const auto screen = run_in_terminal_until_shown(
      ZORV_UNPACK_BINARY, unpack({"--force", "a.bin.drm"}), 80,
      "a.bin.drm  waiting for the lock on the existing output", holder, shown);
  EXPECT_TRUE(shown) << screen.out;
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen_rows(screen.out, 80),
            screen_rows("a.bin.drm ...Done (verified)\r\n\r\nCompleted: 1 / 1\r\n\r\n", 80));
  EXPECT_EQ(drm::test::read_file(root_ / "twin.bin"), content);
}

}  // namespace
}  // namespace zorv::test
