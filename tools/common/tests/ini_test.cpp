// The INI reader: the syntax the configuration file relies on and the
// choices we made where the format leaves room (see ini.hpp).
#include "zorv/ini.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace zorv {
namespace {

// One document and one lookup in it. The value is optional so that a key present with an empty
// value differs from a key that is not found.
struct LookupCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nothing: the key is not found
};

// Every row must parse, including those whose key is not found, so an expected nullopt proves a
// missed lookup and not a rejected document.
TEST(IniParse, LookupTable) {
  using namespace std::string_literals;
  // The compiler takes one level of backslashes away first: in the "unknown escape kept" row the
  // reader sees C:\data with a single backslash. The nul row needs the s suffix, since a plain
  // literal would end at the nul and expect just "a".
  const LookupCase cases[] = {
      {"equals", "[s]\nk=v\n", "s", "k", "v"},
      {"colon", "[s]\nk: v\n", "s", "k", "v"},
      {"first separator wins", "[s]\nk:a=b\n", "s", "k", "a=b"},
      {"equals before colon", "[s]\nk=a:b\n", "s", "k", "a:b"},
      {"blanks trimmed", "[s]\n \t k \t = \t v w \t \n", "s", "k", "v w"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"crlf lines", "[s]\r\nk=v\r\n", "s", "k", "v"},
      {"no final line end", "[s]\nk=v", "s", "k", "v"},
      {"empty value", "[s]\nk=\n", "s", "k", ""},
      {"double quotes", "[s]\nk=\" v \"\n", "s", "k", " v "},
      {"single quotes", "[s]\nk=' v '\n", "s", "k", " v "},
      {"unbalanced quote kept", "[s]\nk=\"v\n", "s", "k", "\"v"},
      {"mixed quotes kept", "[s]\nk=\"v'\n", "s", "k", "\"v'"},
      {"escaped closing quote", "[s]\nk=\"v\\\"\n", "s", "k", "\"v\""},
      {"escapes", "[s]\nk=a\\\\b\\\"c\\'d\\te\\nf\\rg\\;h\\#i\\=j\\:k\n", "s", "k",
       "a\\b\"c'd\te\nf\rg;h#i=j:k"},
      {"escaped nul", "[s]\nk=a\\0b\n", "s", "k", "a\0b"s},
      {"escape inside quotes", "[s]\nk=\"a\\\"b\"\n", "s", "k", "a\"b"},
      {"unknown escape kept", "[s]\nk=C:\\data\n", "s", "k", "C:\\data"},
      {"backslash at end kept", "[s]\nk=v\\\n", "s", "k", "v\\"},
      {"no inline comment", "[s]\nk=v ; not a comment # either\n", "s", "k",
       "v ; not a comment # either"},
      {"comment lines", "; c\n# c\n[s]\n  ; k=x\n  # k=y\nk=v\n", "s", "k", "v"},
      {"last duplicate wins", "[s]\nk=1\nk=2\n", "s", "k", "2"},
      {"sections merged", "[s]\na=1\nk=1\n[t]\n[s]\nk=2\n", "s", "a", "1"},
      {"merged section's later value", "[s]\na=1\nk=1\n[t]\n[s]\nk=2\n", "s", "k", "2"},
      {"entries before any section", "k=v\n[s]\n", "s", "k", std::nullopt},
      {"section name trimmed", "[ s ]\nk=v\n", "s", "k", "v"},
      {"empty section name", "[]\nk=v\n", "", "k", "v"},
      {"section case matters", "[S]\nk=v\n", "s", "k", std::nullopt},
      {"key case matters", "[s]\nK=v\n", "s", "k", std::nullopt},
      {"key of another section", "[s]\nk=v\n[t]\n", "t", "k", std::nullopt},
      {"utf-8 value", "[s]\nk=\xC3\xA9\n", "s", "k", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ini = Ini::parse(c.text);
    // A failed ASSERT leaves the whole test, so later rows are not run; a wrong value below is
    // only noted and the loop goes on.
    ASSERT_TRUE(ini.has_value()) << ini.error();
    EXPECT_EQ(ini->get(c.section, c.key), c.value);
  }
}

// One bad line is enough to refuse the whole document, even when a good entry follows it or when
// it stands before the first section. FF can never begin a UTF-8 sequence, and E2 82 lacks its
// third byte. Only the refusal is checked, not the error text.
TEST(IniParse, RejectsMalformedText) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a line that is neither", "[s]\njust words\n"},
      {"unclosed section", "[s\nk=v\n"},
      {"text after the section", "[s] x\n"},
      {"empty key", "[s]\n = v\n"},
      {"malformed before any section", "junk\n[s]\nk=v\n"},
      {"invalid utf-8", "[s]\nk=\xFF\n"},
      {"truncated utf-8", "[s]\nk=\xE2\x82\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Ini::parse(c.text).has_value());
  }
}

// A section header counts by itself, so a caller can tell an empty section from a missing one.
// Names are compared with their case here too.
TEST(IniParse, SectionWithoutEntriesExists) {
  const auto ini = Ini::parse("[empty]\n[s]\nk=v\n");
  ASSERT_TRUE(ini.has_value());
  EXPECT_TRUE(ini->has_section("empty"));
  EXPECT_FALSE(ini->has_section("Empty"));
  EXPECT_FALSE(ini->has_section("missing"));
}

TEST(IniLoad, ReadsFilesAndRefusesWhatIsNoFile) {
  drm::test::TempDir dir;
  // Larger than one read, so the text is assembled from several chunks.
  std::string text = "[s]\n";
  // The lines add up to about 60 kB.
  for (int i = 0; i < 3000; ++i) text += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  drm::test::write_file(dir / "big.ini", text);
  const auto ini = Ini::load(dir / "big.ini");
  ASSERT_TRUE(ini.has_value()) << ini.error();
  // The last entry is looked up because it is found only if the text was read to its end and
  // joined without loss.
  EXPECT_EQ(ini->get("s", "key2999"), "value 2999");

  EXPECT_FALSE(Ini::load(dir / "missing.ini").has_value());
  EXPECT_FALSE(Ini::load(dir.path()).has_value()) << "a directory is no file";
}

// A configuration is tiny; anything larger than kMaxFileSize is refused
// rather than read whole (a FIFO and /dev/zero are in the end-to-end tests).
TEST(IniLoad, SizeLimit) {
  drm::test::TempDir dir;
  std::string text = "[s]\nk = v\n";
  // Padding with line ends brings the file to exactly kMaxFileSize while adding nothing but blank
  // lines, so the entry at the top stays readable and the limit itself is shown to be allowed.
  text.resize(Ini::kMaxFileSize, '\n');
  drm::test::write_file(dir / "at-limit.ini", text);
  const auto ini = Ini::load(dir / "at-limit.ini");
  ASSERT_TRUE(ini.has_value()) << ini.error();
  EXPECT_EQ(ini->get("s", "k"), "v");

  // One more blank line is the only difference from the file that just loaded, so the refusal can
  // only come from the size.
  drm::test::write_file(dir / "over-limit.ini", text + "\n");
  EXPECT_FALSE(Ini::load(dir / "over-limit.ini").has_value());
}

}  // namespace
}  // namespace zorv
