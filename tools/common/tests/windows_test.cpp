// What only Windows has: UTF-16 arguments and environment, the "\\?\" form
// of the current directory, drive and UNC prefixes in written paths, and
// the system's own error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <windows.h>

#include "drm/error.hpp"
#include "drm/file.hpp"
#include "temp_dir.hpp"
#include "zorv/paths.hpp"
#include "zorv/platform.hpp"
#include "zorv/profile.hpp"
#include "zorv/utf8.hpp"

namespace zorv {
namespace {
namespace fs = std::filesystem;

TEST(WindowsArguments, WideArgumentsBecomeUtf8) {
  wchar_t program[] = L"C:\\tools\\zorv-pkg.exe";
  wchar_t accented[] = L"caf\u00e9.mp4";
  wchar_t astral[] = L"\U0001F3AC.mp4";  // a surrogate pair in UTF-16
  wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'.', L'm', 0};
  wchar_t* argv[] = {program, accented, astral, lone, nullptr};
  const auto args = args_from_wide(4, argv);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "C:\\tools\\zorv-pkg.exe");
  EXPECT_EQ(args[1], "caf\xC3\xA9.mp4");
  EXPECT_EQ(args[2], "\xF0\x9F\x8E\xAC.mp4");
  // Not Unicode text: the command line's UTF-8 check refuses it.
  EXPECT_FALSE(is_valid_utf8(args[3]));
  EXPECT_EQ(utf8_lossy(args[3]), "a\xEF\xBF\xBD.m");
}

// Sets (or removes) an environment variable through the wide interface for
// one test, restoring it afterwards.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) saved_ = std::wstring(old);
    _wputenv_s(name, value != nullptr ? value : L"");
  }
  ~WideEnv() { _wputenv_s(name_, saved_ ? saved_->c_str() : L""); }
  WideEnv(const WideEnv&) = delete;
  WideEnv& operator=(const WideEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

TEST(WindowsEnvironment, ReadsTheWideEnvironment) {
  const WideEnv set(L"ZORV_TEST_VALUE", L"C:\\Users\\J\u00f6rg");
  EXPECT_EQ(env_text("ZORV_TEST_VALUE"), "C:\\Users\\J\xC3\xB6rg");
  const WideEnv unset(L"ZORV_TEST_VALUE", nullptr);
  EXPECT_EQ(env_text("ZORV_TEST_VALUE"), std::nullopt);
}

TEST(WindowsProfile, UserProfileWhenHomeIsUnset) {
  drm::test::TempDir dir;
  fs::create_directory(dir / "home");
  fs::create_directory(dir / "work");
  drm::test::write_file(dir / "home" / ".zorvconfig", std::string("[default]\nid = a\nkey = k\n"));
  const fs::path saved = fs::current_path();
  fs::current_path(dir / "work");
  {
    const WideEnv home(L"HOME", nullptr);
    const WideEnv profile(L"USERPROFILE", (dir / "home").c_str());
    const auto loaded = load_profile(std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->id, "a");
  }
  {
    const WideEnv home(L"HOME", nullptr);
    const WideEnv profile(L"USERPROFILE", nullptr);
    const auto loaded = load_profile(std::nullopt);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Missing 'HOME' or 'USERPROFILE' env var.");
  }
  fs::current_path(saved);
}

TEST(WindowsCurrentDirectory, CanonicalFormIsExtendedLength) {
  drm::test::TempDir dir;
  fs::create_directory(dir / "Sub");
  const fs::path saved = fs::current_path();
  // Entered through "." and ".." and with forward slashes: the canonical
  // form has none of them.
  fs::current_path(dir.path().generic_wstring() + L"/Sub/../Sub/.");
  const auto cwd = canonical_current_dir();
  fs::current_path(saved);
  ASSERT_TRUE(cwd.has_value()) << cwd.error().text();
  const std::wstring text = cwd->native();
  EXPECT_EQ(text.substr(0, 4), L"\\\\?\\") << path_text(*cwd);
  EXPECT_EQ(text.find(L'/'), std::wstring::npos) << path_text(*cwd);
  EXPECT_EQ(text.find(L"\\.."), std::wstring::npos) << path_text(*cwd);
  const auto named = drm::stat_path(*cwd);
  const auto original = drm::stat_path(dir / "Sub");
  ASSERT_TRUE(named && original);
  EXPECT_EQ(named->device, original->device);
  EXPECT_EQ(named->inode, original->inode);
  // Shown in a diagnostic form, each backslash is doubled.
  EXPECT_TRUE(drm::debug_quote(path_text(*cwd)).starts_with("\"\\\\\\\\?\\\\"));
}

TEST(WindowsPaths, BothSeparatorsAndPrefixes) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a\\b", "a/b", true},
      {"clips\\\\a.mp4\\", "clips/a.mp4", true},
      {"C:\\x\\a", "C:/x/a", true},
      {"C:\\x\\a", "C:x\\a", false},   // rooted vs. relative to the drive
      {"C:\\x\\a", "\\x\\a", false},   // with and without a drive
      {"C:\\x\\a", "D:\\x\\a", false},
      {"c:\\x\\a", "C:\\x\\a", false},  // as written, case counts
      {"\\\\srv\\share\\a", "//srv/share/a", true},
      {"\\\\srv\\share\\a", "\\srv\\share\\a", false},
      {"\\\\?\\C:\\x\\a", "\\\\?\\C:\\x\\a", true},
      {"\\\\?\\C:\\x\\a", "C:\\x\\a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
  // Joined with the platform's separator; a bare drive takes the name as is.
  EXPECT_EQ(join_path_text("D:\\out", "a.mp4"), "D:\\out\\a.mp4");
  EXPECT_EQ(join_path_text("D:", "a.mp4"), "D:a.mp4");
  EXPECT_EQ(join_path_text("C:/clips/", "a.mp4"), "C:/clips/a.mp4");
}

TEST(WindowsPaths, CreatesTreesUnderDriveAndExtendedPrefixes) {
  drm::test::TempDir dir;
  const fs::path absolute = fs::absolute(dir.path());  // "C:\...\Temp\zorv-test-..."
  ASSERT_TRUE(create_dir_all(absolute / "a\\b/c").has_value());
  EXPECT_TRUE(fs::is_directory(absolute / "a" / "b" / "c"));

  const fs::path extended = L"\\\\?\\" + absolute.native() + L"\\x\\y\\z";
  const auto made = create_dir_all(extended);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(fs::is_directory(absolute / "x" / "y" / "z"));

  // A drive that does not exist cannot be made.
  wchar_t missing_drive = 0;
  const DWORD drives = GetLogicalDrives();
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) {
      missing_drive = letter;
      break;
    }
  }
  if (missing_drive != 0) {
    const auto refused = create_dir_all(std::wstring(1, missing_drive) + L":\\zorv\\x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "failed to create whole tree");
  }

  // A file in the way gives the system's own code and text.
  drm::test::write_file(absolute / "file", std::string("x"));
  const auto blocked = create_dir_all(absolute / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().os_code(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(blocked.error().kind(), drm::ErrorKind::AlreadyExists);
}

// The system's message for a code, as FormatMessageW gives it.
std::string system_message(DWORD code) {
  wchar_t* wide = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::u16string text(reinterpret_cast<const char16_t*>(wide), length);
  LocalFree(wide);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
    text.pop_back();
  }
  return utf16_to_utf8(text);
}

TEST(WindowsErrors, TextsAreTheSystemsOwn) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS,
                           ERROR_DISK_FULL}) {
    SCOPED_TRACE(code);
    const auto error = drm::IoError::from_os(static_cast<int>(code));
    const std::string message = system_message(code);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(error.text(), message + " (os error " + std::to_string(code) + ")");
    EXPECT_EQ(error.text().find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(drm::IoError::from_os(ERROR_FILE_NOT_FOUND).kind(), drm::ErrorKind::NotFound);
  EXPECT_EQ(drm::IoError::from_os(ERROR_ACCESS_DENIED).kind(), drm::ErrorKind::PermissionDenied);

  // A failed open carries GetLastError()'s code, not an errno.
  drm::test::TempDir dir;
  const auto missing = drm::File::open_read(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().debug(),
            "Os { code: 2, kind: NotFound, message: " +
                drm::debug_quote(system_message(ERROR_FILE_NOT_FOUND)) + " }");
}

}  // namespace
}  // namespace zorv
