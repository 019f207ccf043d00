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
