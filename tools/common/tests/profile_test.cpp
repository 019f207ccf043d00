// load_profile in a directory of its own, with HOME and USERPROFILE under
// the test's control: the search order, the messages and their order, and
// the keys with their fallbacks.
#include "zorv/profile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "home.hpp"
#include "temp_dir.hpp"

namespace zorv {
namespace {
namespace fs = std::filesystem;

// Each test runs against two sibling directories, one as the current directory and one as home, so
// a test picks which candidate file exists by where it writes. The guard is ended in TearDown,
// while dir_ still exists, rather than being left to member destruction.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override { home_and_work_.emplace(home(), work()); }
  void TearDown() override { home_and_work_.reset(); }

  // load_profile's messages are compared as whole strings and show the canonical directory, so the
  // expected paths must be canonical too; a temp folder reached through a link would otherwise be
  // spelled differently. The name is appended afterwards because canonical throws on a path that
  // does not exist.
  fs::path work() const { return fs::canonical(dir_.path()) / "work"; }
  fs::path home() const { return fs::canonical(dir_.path()) / "home"; }
  static void write(const fs::path& path, const std::string& text) { drm::test::write_file(path, text); }
  // A file whose default profile has the id `id`.
  static void write_config(const fs::path& path, const std::string& id) {
    // The id is the marker by which a test tells which file was loaded. There is no env entry, so
    // profiles written here get the fallback.
    write(path, "[default]\nid = " + id + "\nkey = k\n");
  }

  drm::test::TempDir dir_;

 private:
  std::optional<test::HomeAndWork> home_and_work_;
};

// A load that unexpectedly succeeds becomes a text no message matches, so the comparison fails and
// prints the id that was loaded. Calling error() on a result that holds a value would be
// undefined.
std::string error_of(const std::expected<Profile, std::string>& result) {
  return result ? std::string("(loaded id '" + result->id + "')") : result.error();
}

// Each row takes away the winner of the row before, so every candidate is seen to win over all
// those after it.
TEST_F(ProfileTest, SearchOrder) {
  const struct {
    const char* what;
    bool cwd_dot, cwd_plain, home_dot, home_plain;
    const char* expected_id;
  } cases[] = {
      {"all four", true, true, true, true, "cwd-dot"},
      {"cwd plain before home", false, true, true, true, "cwd-plain"},
      {"home dotted", false, false, true, true, "home-dot"},
      {"home plain", false, false, false, true, "home-plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one directory. Without this, the second row would still find the first row's
    // .zorvconfig and report "cwd-dot". Removing a file that is not there is no error.
    for (const auto& p : {work() / ".zorvconfig", work() / "zorvconfig", home() / ".zorvconfig",
                          home() / "zorvconfig"}) {
      fs::remove(p);
    }
    if (c.cwd_dot) write_config(work() / ".zorvconfig", "cwd-dot");
    if (c.cwd_plain) write_config(work() / "zorvconfig", "cwd-plain");
    if (c.home_dot) write_config(home() / ".zorvconfig", "home-dot");
    if (c.home_plain) write_config(home() / "zorvconfig", "home-plain");
    const auto profile = load_profile(std::nullopt);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->id, c.expected_id);
  }
}

// The search stops at the first file that exists, not at the first that holds the wanted profile:
// the home file has a usable [default], yet the message names the one in the current directory.
TEST_F(ProfileTest, FileInCurrentDirectoryWinsEvenWithoutTheProfile) {
  write(work() / "zorvconfig", "[other]\nid = a\nkey = b\n");
  write_config(home() / ".zorvconfig", "home");
  EXPECT_EQ(error_of(load_profile(std::nullopt)),
            "Missing '[default]' profile in '" + (work() / "zorvconfig").string() + "'");
}

// The rows follow the order of the checks: file present, file readable as a profile file, section,
// id, key. Where both id and key are missing, id is the one reported; app_id satisfies the id
// check, so that row goes on to the missing key.
TEST_F(ProfileTest, MessagesInTheirOrder) {
  const std::string cwd_file = (work() / ".zorvconfig").string();
  const struct {
    const char* what;
    std::optional<std::string> config;  // nothing: no file at all
    std::optional<std::string> profile;
    std::string message;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, "Cannot find .zorvconfig or zorvconfig"},
      {"unparsable", "[default\nid = a\n", std::nullopt, "Cannot load '" + cwd_file + "'"},
      {"not utf-8", "[default]\nid = \xFF\nkey = k\n", std::nullopt, "Cannot load '" + cwd_file + "'"},
      {"no default section", "[prod]\nid = a\nkey = b\n", std::nullopt,
       "Missing '[default]' profile in '" + cwd_file + "'"},
      {"case differs", "[Prod]\nid = a\nkey = b\n", "prod", "Missing '[prod]' profile in '" + cwd_file + "'"},
      {"no id, no key: id first", "[default]\nenv = local\n", std::nullopt,
       "Missing id for '[default]' profile in '" + cwd_file + "'"},
      {"key but no id", "[default]\nkey = b\n", std::nullopt,
       "Missing id for '[default]' profile in '" + cwd_file + "'"},
      {"app_id but no key", "[p]\napp_id = a\n", "p", "Missing key for '[p]' profile in '" + cwd_file + "'"},
      {"entries before the section do not count", "id = a\nkey = b\n[default]\n", std::nullopt,
       "Missing id for '[default]' profile in '" + cwd_file + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without a config needs the file gone, wherever it stands in the table.
    fs::remove(work() / ".zorvconfig");
    if (c.config) write(work() / ".zorvconfig", *c.config);
    EXPECT_EQ(error_of(load_profile(c.profile)), c.message);
  }
}

// The search accepts a directory under the dotted name and then fails on loading it, without
// moving on to the valid plain file. Had it moved on, error_of would show the id "never read".
TEST_F(ProfileTest, DirectoryNamedLikeTheFileIsFoundAndCannotBeLoaded) {
  fs::create_directory(work() / ".zorvconfig");
  write_config(work() / "zorvconfig", "never read");
  EXPECT_EQ(error_of(load_profile(std::nullopt)),
            "Cannot load '" + (work() / ".zorvconfig").string() + "'");
}

TEST_F(ProfileTest, DanglingLinkDoesNotCount) {
  // Creating a link does not need its target to exist. The search judges the link by its target
  // and passes on to the plain name, unlike the directory case above.
  fs::create_symlink(work() / "nowhere", work() / ".zorvconfig");
  write_config(work() / "zorvconfig", "plain");
  const auto profile = load_profile(std::nullopt);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->id, "plain");
}

// Home is required even when the current directory already holds a usable file. The test counts on
// USERPROFILE being unset, since it would otherwise stand in for HOME.
TEST_F(ProfileTest, MissingHomeFailsBeforeAnyFileIsRead) {
  write_config(work() / ".zorvconfig", "cwd");
  unsetenv("HOME");
  EXPECT_EQ(error_of(load_profile(std::nullopt)), "Missing 'HOME' or 'USERPROFILE' env var.");
  // A value that is not UTF-8 does not count either.
  setenv("HOME", "/tmp/\xFF", 1);
  EXPECT_EQ(error_of(load_profile(std::nullopt)), "Missing 'HOME' or 'USERPROFILE' env var.");
}

TEST_F(ProfileTest, HomeRules) {
  // This directory is neither home nor work, so its id can be reached through USERPROFILE alone.
  const fs::path other = fs::canonical(dir_.path()) / "userprofile";
  fs::create_directory(other);
  write_config(other / "zorvconfig", "from-userprofile");

  unsetenv("HOME");
  setenv("USERPROFILE", other.c_str(), 1);
  auto profile = load_profile(std::nullopt);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->id, "from-userprofile") << "HOME unset";

  setenv("HOME", "/tmp/\xFF", 1);
  profile = load_profile(std::nullopt);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->id, "from-userprofile") << "HOME not UTF-8";

  // An empty HOME is set: USERPROFILE is not consulted, and the home
  // candidates are the bare names, relative to the current directory.
  setenv("HOME", "", 1);
  // USERPROFILE still points at a valid file here, so the failure shows it was passed over. The
  // bare names find nothing because the current directory has no config.
  EXPECT_EQ(error_of(load_profile(std::nullopt)), "Cannot find .zorvconfig or zorvconfig");
}

// The companion tools add to "Cannot find" the files looked for and what
// to put in one; every other message, and zorv-pkg's text, stays as it is.
TEST_F(ProfileTest, ExplainedErrorsListTheFilesLookedFor) {
  // The list is in search order: current directory before home, dotted before plain.
  const std::string looked_for = "'" + (work() / ".zorvconfig").string() + "', '" +
                                 (work() / "zorvconfig").string() + "', '" +
                                 (home() / ".zorvconfig").string() + "', '" +
                                 (home() / "zorvconfig").string() + "'";
  const struct {
    std::optional<std::string> profile;
    const char* config;  // .zorvconfig in the home folder, when not null
    std::string explained;
  } cases[] = {
      {std::nullopt, nullptr,
       "Cannot find .zorvconfig or zorvconfig (looked for " + looked_for +
           "); create one with a [default] section holding id, key and env"},
      {"staging", nullptr,
       "Cannot find .zorvconfig or zorvconfig (looked for " + looked_for +
           "); create one with a [staging] section holding id, key and env"},
      {"staging", "[default]\nid = a\nkey = b\n",
       "Missing '[staging]' profile in '" + (home() / ".zorvconfig").string() + "'"},
  };
  for (const auto& c : cases) {
    fs::remove(home() / ".zorvconfig");
    if (c.config != nullptr) write(home() / ".zorvconfig", c.config);
    const auto found = find_profile(c.profile);
    ASSERT_FALSE(found) << c.explained;
    EXPECT_EQ(found.error().explained(), c.explained);
    // Both functions must fail alike: load_profile returns the short message, and explained() may
    // add to its end but not change it. In the last row, where a file was found, nothing is added.
    EXPECT_EQ(error_of(load_profile(c.profile)), found.error().message);
    EXPECT_TRUE(c.explained.starts_with(found.error().message)) << found.error().message;
  }
}

TEST_F(ProfileTest, PathsShowTheCanonicalCurrentDirectory) {
  fs::create_directory_symlink(work(), fs::canonical(dir_.path()) / "link");
  // The current directory is entered through the link, yet the message must show the directory the
  // link leads to.
  fs::current_path(fs::canonical(dir_.path()) / "link");
  write(work() / ".zorvconfig", "[x]\n");
  EXPECT_EQ(error_of(load_profile(std::nullopt)),
            "Missing '[default]' profile in '" + (work() / ".zorvconfig").string() + "'");
}

TEST_F(ProfileTest, PathsThatAreNotUtf8AreShownLossily) {
  // The byte 0xFF is allowed in a POSIX file name but never occurs in UTF-8. Only the message
  // replaces it, with U+FFFD (EF BF BD); getting "Missing" rather than "Cannot find" shows that
  // the file was opened under its real bytes.
  const fs::path odd = fs::canonical(dir_.path()) / "odd\xFFname";
  fs::create_directory(odd);
  fs::current_path(odd);
  write(odd / ".zorvconfig", "[x]\n");
  EXPECT_EQ(error_of(load_profile(std::nullopt)),
            "Missing '[default]' profile in '" + fs::canonical(dir_.path()).string() +
                "/odd\xEF\xBF\xBDname/.zorvconfig'");
}

// POSIX lets a process remove its own current directory, after which asking for its path fails
// with error 2. That is reported as such, not as a config file that cannot be found.
TEST_F(ProfileTest, CurrentDirectoryThatIsGone) {
  const fs::path gone = fs::canonical(dir_.path()) / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  EXPECT_EQ(error_of(load_profile(std::nullopt)),
            "Cannot resolve the current directory: No such file or directory (os error 2)");
}

TEST_F(ProfileTest, KeysAndFallbacks) {
  // A key counts as present even when its value is empty: "env =" gives an empty env, and "prod"
  // applies only when the entry is absent. In the second row app_id comes first in the file and id
  // still wins, so position does not decide.
  const struct {
    const char* what;
    std::string section;
    Profile expected;
  } cases[] = {
      {"plain keys", "id = i\nkey = k\nenv = local\n", Profile("i", "k", "local")},
      {"id wins over app_id", "app_id = a\nid = i\napp_key = b\nkey = k\n", Profile("i", "k", "prod")},
      {"fallback keys", "app_id = a\napp_key = b\nenv = dev\n", Profile("a", "b", "dev")},
      {"empty values", "id =\nkey =\nenv =\n", Profile("", "", "")},
      {"no env is prod", "id = i\nkey = k\n", Profile("i", "k", "prod")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(work() / ".zorvconfig", "[default]\n" + c.section);
    const auto profile = load_profile(std::nullopt);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->id, c.expected.id);
    EXPECT_EQ(profile->key, c.expected.key);
    EXPECT_EQ(profile->env, c.expected.env);
  }
}

TEST_F(ProfileTest, NamedProfileAndByteOrderMark) {
  // The byte order mark stands before the first '[', and must not keep the file from loading. The
  // two sections differ in every value, env included (the first has none), so anything taken from
  // [default] would show.
  write(home() / ".zorvconfig",
        "\xEF\xBB\xBF[default]\nid = d\nkey = k\n[staging]\nid = s\nkey = t\nenv = local\n");
  const auto profile = load_profile("staging");
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->id, "s");
  EXPECT_EQ(profile->key, "t");
  EXPECT_EQ(profile->env, "local");
}

}  // namespace
}  // namespace zorv
