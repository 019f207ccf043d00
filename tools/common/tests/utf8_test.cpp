#include "zorv/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zorv
