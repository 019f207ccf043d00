// Strict reading of the key service's replies: the record rules, and the
// JSON rules checked against JSONTestSuite's parsing documents.

#include "reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace drm::detail {
namespace {

using namespace std::string_literals;

// Prints bodies with control and non-ASCII bytes escaped, so a failure names
// its input readably.
std::string printable(std::string_view body) {
  std::string out;
  for (const char c : body.substr(0, 200)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  if (body.size() > 200) out += "... (" + std::to_string(body.size()) + " bytes)";
  return out;
}

struct SuccessCase {
  std::string body;
  std::optional<std::string> key;  // nothing: the body must fail
};

TEST(ReplyTest, ReadsSuccessResponses) {
  const SuccessCase cases[] = {
      {R"({"data":{"key":"AAAA"}})", "AAAA"},
      {" \t\r\n{ \"data\" : { \"key\" : \"\" } } \t\r\n", ""},
      // Unlisted members at both levels, before and after, any value.
      {R"({"x":[1,{"key":5}],"data":{"y":null,"key":"AAAA","z":{"data":1}},"w":-0.5e3})", "AAAA"},
      {R"({"data":{"key":"AAAA"},"data2":{"key":"BBBB"}})", "AAAA"},
      // Names and values decode their escapes.
      {R"({"d\u0061ta":{"\u006bey":"\u00e9\ud83d\ude00\n\/"}})", "\xC3\xA9\xF0\x9F\x98\x80\n/"},
      // Array forms, alone and mixed with the object form.
      {R"([["AAAA"]])", "AAAA"},
      {R"([{"key":"AAAA"}])", "AAAA"},
      {R"({"data":["AAAA"]})", "AAAA"},
      // Number-like text inside strings stays as it is.
      {R"({"data":{"key":"1e999 \"2e999\" -1e-999"}})", "1e999 \"2e999\" -1e-999"},
      // Broken records.
      {R"({"data":{"key":"AAAA","key":"AAAA"}})", std::nullopt},
      {R"({"data":{"key":"AAAA"},"data":{"key":"AAAA"}})", std::nullopt},
      {R"({"data":{"key":"AAAA"},"d\u0061ta":{"key":"AAAA"}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":{"Key":"AAAA"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Data":{"key":"AAAA"}})", std::nullopt},
      {R"({"data":{"key":null}})", std::nullopt},
      {R"({"data":{"key":5}})", std::nullopt},
      {R"({"data":{"key":true}})", std::nullopt},
      {R"({"data":{"key":["AAAA"]}})", std::nullopt},
      {R"({"data":{"key":{}}})", std::nullopt},
      {R"({"data":"AAAA"})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"("AAAA")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([])", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"([["AAAA","BBBB"]])", std::nullopt},
      {R"([["AAAA"],1])", std::nullopt},
      {R"([[null]])", std::nullopt},
      // The error record is not a success record.
      {R"({"error":{"message":"m"}})", std::nullopt},
      // Only white space after the document.
      {"{\"data\":{\"key\":\"AAAA\"}}x", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\"}} {}", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\"}}\f", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\"}}\v", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\"}}\0"s, std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\"}}\xC2\xA0", std::nullopt},
      // No byte-order mark, whole or partial.
      {"\xEF\xBB\xBF{\"data\":{\"key\":\"AAAA\"}}", std::nullopt},
      {"\xEF\xBB{\"data\":{\"key\":\"AAAA\"}}", std::nullopt},
      // Invalid UTF-8 and unpaired surrogates.
      {"{\"data\":{\"key\":\"AA\xFF\"}}", std::nullopt},
      {"{\"data\":{\"key\":\"AA\xC3\"}}", std::nullopt},
      {"{\"data\":{\"key\":\"\xED\xA0\x80\"}}", std::nullopt},
      {"{\"data\":{\"key\":\"\xC0\xAF\"}}", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\",\"x\":\"\xFF\"}}", std::nullopt},
      {"{\"data\":{\"key\":\"AAAA\",\"\xFF\":1}}", std::nullopt},
      {R"({"data":{"key":"\ud800"}})", std::nullopt},
      {R"({"data":{"key":"\udc00\ud800"}})", std::nullopt},
      // An escaped surrogate without its partner is valid JSON: skipped
      // members may hold one, as a value or as a member name at any depth,
      // but a string that is decoded may not.
      {R"({"data":{"key":"AAAA","x":"\ud800x"}})", "AAAA"},
      {R"({"z":"\udc00x","data":{"key":"AAAA"}})", "AAAA"},
      {R"({"z":{"\udc00":[{"\ud800\ud800":"\udfff"}]},"data":{"key":"AAAA"}})", "AAAA"},
      {R"({"z":"\\ud800 \ud83d\ude00","data":{"key":"A\\udc00"}})", "A\\udc00"},
      {R"({"data":{"key":"AAAA\udc00"}})", std::nullopt},
      {R"({"data":{"key":"\ud83d\ude00\ude00"}})", std::nullopt},
      {R"([["\ud800"]])", std::nullopt},
      {R"({"data":{"key":"AAAA","\ud800":1}})", std::nullopt},
      {R"({"\udc00":1,"data":{"key":"AAAA"}})", std::nullopt},
      // Still broken JSON after such an escape.
      {R"({"z":"\ud800\u12","data":{"key":"AAAA"}})", std::nullopt},
      {R"({"z":"\ud800\"}, "data":{"key":"AAAA"}})", std::nullopt},
      // Not JSON at all.
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"<html>500</html>", std::nullopt},
      {R"({"data":{"key":"AAAA"})", std::nullopt},
      {R"({'data':{'key':'AAAA'}})", std::nullopt},
      {R"({"data":{"key":"AAAA",}})", std::nullopt},
      {"{\"data\":{\"key\":\"A\tA\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + printable(c.body));
    const auto key = parse_success_response(c.body);
    if (c.key) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(*key, *c.key);
    } else {
      EXPECT_FALSE(key.has_value()) << "key: " << printable(*key);
    }
  }
}

struct ErrorCase {
  std::string body;
  bool ok;
  std::optional<std::string> name;
  std::string message;
};

TEST(ReplyTest, ReadsErrorResponses) {
  const ErrorCase cases[] = {
      {R"({"error":{"name":"Forbidden","message":"no access"}})", true, "Forbidden", "no access"},
      {R"({"error":{"message":"no access","name":"Forbidden"}})", true, "Forbidden", "no access"},
      {R"({"error":{"message":"no access"}})", true, std::nullopt, "no access"},
      {R"({"error":{"name":null,"message":"no access"}})", true, std::nullopt, "no access"},
      {R"({"error":{"name":"","message":""}})", true, "", ""},
      {R"({"code":3,"error":{"extra":[{}],"message":"m","more":"x"},"trace":null})", true,
       std::nullopt, "m"},
      {R"({"error":{"message":"caf\u00e9 \ud834\udd1e"}})", true, std::nullopt,
       "caf\xC3\xA9 \xF0\x9D\x84\x9E"},
      {R"([["n","m"]])", true, "n", "m"},
      {R"([[null,"m"]])", true, std::nullopt, "m"},
      {R"({"error":[null,"m"]})", true, std::nullopt, "m"},
      {R"([{"message":"m"}])", true, std::nullopt, "m"},
      // The array form holds every member: "name" may be null there but not left out.
      {R"([["m"]])", false, {}, {}},
      {R"({"error":["m"]})", false, {}, {}},
      {R"([["n","m","x"]])", false, {}, {}},
      {R"([["m",null]])", false, {}, {}},
      {R"([])", false, {}, {}},
      {R"({"error":{}})", false, {}, {}},
      {R"({"error":{"name":"n"}})", false, {}, {}},
      {R"({"error":{"message":null}})", false, {}, {}},
      {R"({"error":{"message":5}})", false, {}, {}},
      {R"({"error":{"name":5,"message":"m"}})", false, {}, {}},
      {R"({"error":{"name":false,"message":"m"}})", false, {}, {}},
      {R"({"error":{"name":["n"],"message":"m"}})", false, {}, {}},
      {R"({"error":{"name":null,"name":"n","message":"m"}})", false, {}, {}},
      {R"({"error":{"message":"m","message":"m"}})", false, {}, {}},
      {R"({"error":"m"})", false, {}, {}},
      {R"({"message":"m"})", false, {}, {}},
      {R"({"data":{"key":"AAAA"}})", false, {}, {}},
      {"{\"error\":{\"message\":\"m\"}}\n\n", true, std::nullopt, "m"},
      {"{\"error\":{\"message\":\"m\"}}\n\nx", false, {}, {}},
      {"\xEF\xBB\xBF{\"error\":{\"message\":\"m\"}}", false, {}, {}},
      {R"({"error":{"x":"\ud800","message":"m"}})", true, std::nullopt, "m"},
      {R"({"error":{"message":"\ud800"}})", false, {}, {}},
      {R"({"error":{"name":"\udfff","message":"m"}})", false, {}, {}},
      {R"({"error":["\udfff","m"]})", false, {}, {}},
      {"{\"error\":{\"message\":\"\xE0\x80\x80\"}}", false, {}, {}},
      {"Internal Server Error", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + printable(c.body));
    const auto error = parse_error_response(c.body);
    ASSERT_EQ(error.has_value(), c.ok) << (error ? "" : error.error());
    if (!c.ok) continue;
    EXPECT_EQ(error->name, c.name);
    EXPECT_EQ(error->message, c.message);
  }
}

// Both build a reply whose skipped member nests `levels` deep, so the whole
// document nests levels + 2 deep.
std::string nested_arrays(std::size_t levels) {
  return R"({"data":{"key":"AAAA","x":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}}";
}

std::string nested_objects(std::size_t levels) {
  std::string body = R"({"error":{"message":"m","x":)";
  for (std::size_t i = 0; i < levels; ++i) body += R"({"a":)";
  return body + "1" + std::string(levels, '}') + "}}";
}

TEST(ReplyTest, AllowsNestingUpTo128Levels) {
  EXPECT_TRUE(parse_success_response(nested_arrays(126)).has_value());
  EXPECT_FALSE(parse_success_response(nested_arrays(127)).has_value());
  EXPECT_TRUE(parse_error_response(nested_objects(126)).has_value());
  EXPECT_FALSE(parse_error_response(nested_objects(127)).has_value());
  // A deep document fails at the limit, long before its end.
  EXPECT_FALSE(parse_success_response(std::string(1'000'000, '[')).has_value());
}

TEST(ReplyTest, SkipsNumbersOfAnySize) {
  const std::string numbers[] = {
      "1e999", "-1e999", "1E+400", "1.5e-999", "0.0000000000000001e-400",
      "123456789012345678901234567890",
      "-" + std::string(400, '9'),
      std::string(400, '9') + ".5",
  };
  for (const auto& number : numbers) {
    SCOPED_TRACE("number: " + number);
    const std::string in_object = R"({"data":{"key":"AAAA","x":)" + number + "}}";
    const std::string in_array = R"({"x":[)" + number + "," + number + R"(],"data":{"key":"AAAA"}})";
    const auto a = parse_success_response(in_object);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(*a, "AAAA");
    const auto b = parse_success_response(in_array);
    ASSERT_TRUE(b.has_value()) << b.error();
    // A number, however large, is still not a string.
    EXPECT_FALSE(parse_success_response(R"({"data":{"key":)" + number + "}}").has_value());
    // Invalid numbers stay invalid.
    EXPECT_FALSE(parse_success_response(R"({"data":{"key":"AAAA","x":)" + number + "e}}").has_value());
    EXPECT_FALSE(parse_success_response(R"({"data":{"key":"AAAA","x":)" + number + ".}}").has_value());
    EXPECT_FALSE(parse_success_response(R"({"data":{"key":"AAAA","x":)" + number + " " + number + "}}").has_value());
  }
}

// JSONTestSuite: y_ documents are valid JSON, n_ documents are not, i_
// documents are left to the parser (decided below).
class ReplyJsonSuiteTest : public ::testing::Test {
 protected:
  static std::vector<std::filesystem::path> files(std::string_view prefix) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path dir = std::string(ZORV_VECTORS_DIR) + "/json/test_parsing";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string bytes_of(const std::filesystem::path& path) {
    const auto bytes = drm::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // The document as the value of an unlisted member of a valid reply.
  static std::string embedded(const std::string& document) {
    return R"({"data":{"key":"AAAA","x":)" + document + "}}";
  }
};

TEST_F(ReplyJsonSuiteTest, SkipsEveryValidDocumentAsAnUnlistedValue) {
  const auto y = files("y_");
  ASSERT_EQ(y.size(), 95u);
  for (const auto& path : y) {
    SCOPED_TRACE(path.filename().string());
    const std::string document = bytes_of(path);
    const auto key = parse_success_response(embedded(document));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(*key, "AAAA");
    // In an array of the error record's skipped member, too.
    const auto error = parse_error_response(R"({"x":[)" + document + R"(],"error":{"message":"m"}})");
    EXPECT_TRUE(error.has_value()) << error.error();
  }
}

TEST_F(ReplyJsonSuiteTest, RefusesEveryInvalidDocument) {
  const auto n = files("n_");
  ASSERT_EQ(n.size(), 188u);
  for (const auto& path : n) {
    SCOPED_TRACE(path.filename().string());
    const std::string document = bytes_of(path);
    EXPECT_FALSE(parse_success_response(document).has_value());
    EXPECT_FALSE(parse_error_response(document).has_value());
    // Embedded, where the record rules alone would pass it: each of these
    // documents stays invalid as a member's value.
    EXPECT_FALSE(parse_success_response(embedded(document)).has_value());
  }
}

TEST_F(ReplyJsonSuiteTest, DecidesEveryImplementationDefinedDocument) {
  const auto i = files("i_");
  ASSERT_EQ(i.size(), 35u);
  for (const auto& path : i) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string document = bytes_of(path);
    // Only the number documents and those with escaped surrogates that lack
    // their partner are valid JSON; everything else here is invalid UTF-8
    // (an encoded surrogate included), a byte-order mark or UTF-16, or
    // deeper than 128 levels.
    const bool valid = name.starts_with("i_number_") ||
                       (name.find("surrogate") != std::string::npos && name.find("UTF8") == std::string::npos);
    const auto key = parse_success_response(embedded(document));
    EXPECT_EQ(key.has_value(), valid) << (key ? "" : key.error());
    EXPECT_FALSE(parse_success_response(document).has_value());
  }
}

}  // namespace
}  // namespace drm::detail
