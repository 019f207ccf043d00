// Base 62 text of the content identifier, header bytes and header parsing.
#include "drm/header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base62, KnownTexts) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, ""},
      {{0x00}, "84"},
      {{0x00, 0x00}, "23H"},
      {{0xFF}, "F8"},
      {Bytes(32, 0x00), "2pX8wOr5j2ACunjH7GLL8mWZWHmY1LA1ZO6Adwksjhy"},
      {Bytes(32, 0xFF), "3e5HsniBS5KOobTZEWggGY393ZY73gK28nCKGtVlTPx1"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base62(bytes), text) << "bytes: " << bytes.size();
    EXPECT_EQ(ContentId(bytes).text(), text);
    const auto decoded = decode_base62(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base62, LeadingZeroBytesKeepTextsDistinct) {
  const std::vector<Bytes> inputs = {{0x01}, {0x00, 0x01}, {0x00, 0x00, 0x01}, {0x00}, {}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t j = i + 1; j < inputs.size(); ++j) {
      EXPECT_NE(encode_base62(inputs[i]), encode_base62(inputs[j])) << i << " vs " << j;
    }
  }
}

TEST(Base62, RoundTripAndTextShapeOf32ByteIds) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const Bytes bytes = test::pattern_bytes(seed % 40, seed);
    const std::string text = encode_base62(bytes);
    const auto decoded = decode_base62(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
    if (bytes.size() == 32) {
      // Between 2^256 and 2^257: 43 digits ending in y/z, or 44 ending in 1.
      ASSERT_TRUE(text.size() == 43 || text.size() == 44) << text;
      if (text.size() == 44) {
        EXPECT_EQ(text.back(), '1') << text;
      } else {
        EXPECT_TRUE(text.back() == 'y' || text.back() == 'z') << text;
      }
    }
  }
}

TEST(Base62, DecodeRejectsAllButCanonicalTexts) {
  const std::vector<std::string> rejected = {
      "840",   // a trailing zero digit adds nothing to the value
      "8",     // value 8: no 0x01 marker byte
      "1",     // value 1: the marker alone, but "" is the text of no bytes
      "zzzz",  // marker byte would not be 0x01
      "8-",  "84 ", " 84", "8\n4", "8+4",
  };
  for (const std::string& text : rejected) EXPECT_FALSE(decode_base62(text)) << text;
}

TEST(Header, BytesFor32ByteId) {
  Bytes id(32);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto bytes = Header{ContentId(id), 1}.to_bytes();
  ASSERT_TRUE(bytes);

  Bytes expected = {0, 0, 0, 0x34, 'z', 'o', 'r', 'v', 0, 0, 0, 1, 0, 0, 0, 0x28, 'c', 't', 'i', 'd'};
  expected.insert(expected.end(), id.begin(), id.end());
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(bytes->size(), kHeaderSize);

  const auto parsed = parse_header(*bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->content_id, ContentId(id));
  EXPECT_EQ(parsed->version, 1u);
}

TEST(Header, VersionAndIdLengthShowInTheFields) {
  const auto bytes = Header{ContentId(Bytes{0xAB}), 0x01020304}.to_bytes();
  ASSERT_TRUE(bytes);
  const Bytes expected = {0, 0, 0, 21, 'z', 'o', 'r', 'v', 1, 2, 3, 4, 0, 0, 0, 9, 'c', 't', 'i', 'd', 0xAB};
  EXPECT_EQ(*bytes, expected);
}

TEST(Header, SizeLimitAtTheBoundary) {
  // The largest identifier makes the outer box exactly 2^31 - 1 bytes.
  constexpr std::size_t kLargestId = 2'147'483'627;
  EXPECT_EQ(Header::outer_box_size(32), 52u);
  EXPECT_EQ(Header::outer_box_size(0), 20u);
  EXPECT_EQ(Header::outer_box_size(kLargestId), 2'147'483'647u);
  EXPECT_EQ(Header::outer_box_size(kLargestId + 1), std::nullopt);
  // Sizes that would fit 32 bits but not 31, and ones that would wrap.
  EXPECT_EQ(Header::outer_box_size(std::size_t{0xFFFFFFFF} - 20), std::nullopt);
  EXPECT_EQ(Header::outer_box_size(SIZE_MAX), std::nullopt);
  EXPECT_EQ(Header::outer_box_size(SIZE_MAX - 7), std::nullopt);
}

TEST(ParseHeader, NamesWhatIsWrong) {
  const Bytes good = *Header{ContentId(Bytes(32, 7)), 1}.to_bytes();
  const auto with = [&](std::size_t offset, Bytes patch) {
    Bytes bytes = good;
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
  };
  struct Case {
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "truncated header: 0 bytes, a header has 52"},
      {Bytes(good.begin(), good.end() - 1), "truncated header: 51 bytes, a header has 52"},
      {with(0, {0, 0, 0, 0x35}), "outer box size is 53, expected 52"},
      {with(4, {'Z', 'O', 'R', 'V'}), "outer box type is \"ZORV\", expected \"zorv\""},
      {with(4, {0, 0x1b, 'r', 'v'}), "outer box type is 0x001b7276, expected \"zorv\""},
      {with(8, {0, 0, 0, 2}), "unsupported header version 2, expected 1"},
      {with(12, {0x80, 0, 0, 0x28}), "ctid box size is 2147483688, expected 40"},
      {with(16, {'c', 't', 'i', 'x'}), "inner box type is \"ctix\", expected \"ctid\""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_header(c.bytes);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }

  // Bytes after the header are the payload, not part of it.
  Bytes longer = good;
  longer.push_back(0x99);
  EXPECT_TRUE(parse_header(longer));
}

}  // namespace
}  // namespace drm
