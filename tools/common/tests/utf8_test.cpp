#include "zorv/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zorv/platform.hpp"

namespace zorv {
namespace {

TEST(Utf8, ValidityAndLossyForm) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain/ascii", true, "plain/ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xFF\xFF", false, r + r},
      {"\xE2\x82", false, r},              // truncated: one maximal subpart
      {"\xE2\x82z", false, r + "z"},
      {"\xC0\xAF", false, r + r},          // overlong
      {"\xE0\x80\x80", false, r + r + r},  // overlong three-byte
      {"\xED\xA0\x80", false, r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\x80", false, r},                  // lone continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

// What reaches a terminal from outside: every control becomes visible text,
// everything printable (non-ASCII included) keeps its exact bytes.
TEST(Utf8, EscapeForTerminal) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"clips/a.mp4", "clips/a.mp4"},
      {"C:\\media\\a \"b\".mp4", "C:\\media\\a \"b\".mp4"},  // backslashes and quotes stay
      {"tab\there", "tab\there"},
      // U+00A0 and U+00BF lie just past the C1 range.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0\xC2\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0\xC2\xBF"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("nul\0!", 5), "nul\\0!"},
      {"\x01\x07\x1b[2K\x1f", "\\u{1}\\u{7}\\u{1b}[2K\\u{1f}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xC2\x80\xC2\x9B" "1A\xC2\x9F", "c1 \\u{80}\\u{9b}1A\\u{9f}"},
      // Not UTF-8: every byte of an ill-formed sequence, including a raw
      // 8-bit CSI (0x9B), shows as hex.
      {"\x9B" "2J", "\\x9b2J"},
      {"a\xFF\xFE.drm", "a\\xff\\xfe.drm"},
      {"\xE2\x82z", "\\xe2\\x82z"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(escape_for_terminal(c.text), c.shown);
  }
}

// UTF-16 (Windows' arguments and environment) to UTF-8: pairs join, and a
// lone surrogate becomes bytes the UTF-8 check refuses.
TEST(Utf16, ToUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::u16string text;
    std::string utf8;
    bool valid;
  } cases[] = {
      {u"", "", true},
      {u"a.mp4", "a.mp4", true},
      {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", true},
      {std::u16string(u"a") + char16_t(0xD800) + u"b", "a" + r + "b", false},
      {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), r + r, false},  // wrong order
      {std::u16string(u"x") + char16_t(0xDBFF), "x" + r, false},             // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    const std::string utf8 = utf16_to_utf8(c.text);
    EXPECT_EQ(is_valid_utf8(utf8), c.valid);
    EXPECT_EQ(utf8_lossy(utf8), c.utf8);
  }
}

}  // namespace
}  // namespace zorv
