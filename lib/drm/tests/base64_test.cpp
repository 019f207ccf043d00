// Base64: published vectors, round trips and the strict decoder's refusals.
#include "drm/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks encode_base64 and decode_base64 against a JSON table of known pairs, then against each
// other. The table pins each direction separately, since in a round trip matching mistakes in both
// would cancel out. Round trips then run over lengths 0 to 70 and over all 256 byte values, and
// the last test feeds the decoder malformed text that must give no value.
TEST(Base64, Rfc4648Vectors) {
  std::ifstream in(std::string(ZORV_VECTORS_DIR) + "/crypto/base64_rfc4648.json");
  ASSERT_TRUE(in) << "missing test vectors";
  const auto vectors = nlohmann::json::parse(in);
  // With an empty list the loop below would run zero times and the test would pass without
  // checking anything.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const std::string input = c["input"];
    const std::string output = c["output"];
    EXPECT_EQ(encode_base64(Bytes(input.begin(), input.end())), output) << input;
    const auto decoded = decode_base64(output);
    ASSERT_TRUE(decoded) << output;
    EXPECT_EQ(std::string(decoded->bytes().begin(), decoded->bytes().end()), input) << output;
  }
}

TEST(Base64, RoundTripOfEveryByteValueAndLength) {
  for (std::size_t size = 0; size <= 70; ++size) {
    const Bytes bytes = test::pattern_bytes(size, static_cast<std::uint32_t>(size) + 1);
    const std::string text = encode_base64(bytes);
    // Every started group of 3 bytes gives 4 characters, padding included: 1 byte gives 3 / 3 * 4
    // = 4, 70 bytes give 72 / 3 * 4 = 96.
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    const auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(Bytes(decoded->bytes().begin(), decoded->bytes().end()), bytes) << text;
  }
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const auto decoded = decode_base64(encode_base64(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Bytes(decoded->bytes().begin(), decoded->bytes().end()), all);
}

TEST(Base64, DecodeRefusesAnythingButTheCanonicalForm) {
  // The entry with an embedded NUL passes its length, or the string would stop at "Zm".
  const std::vector<std::string> rejected = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zm9vY",      // length not a multiple of 4
      "Zg==Zg==",   // padding in the middle
      "Z===",       // too much padding
      "====",       "=Zm9",   "Zm=v",
      "Zh==",       // unused bits not zero (one byte)
      "Zm9=",       // unused bits not zero (two bytes)
      "Zm9v\n",     " Zm9v",  "Zm 9v", "Zm9v\r\n",
      "Zm-_",       // URL-safe alphabet
      "Zm9v.===",   std::string("Zm\0v", 4),
      "\xc3\xa9Zm9",
  };
  for (const std::string& text : rejected) EXPECT_FALSE(decode_base64(text)) << "\"" << text << "\"";

  // Empty text is valid input: it must give a value holding no bytes, not a refusal.
  const auto empty = decode_base64("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace drm
