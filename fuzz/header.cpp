// The protected file's header and the identifier's base 62 text.
// Properties: a header that parses is written back byte for byte; a base 62
// text that decodes is the encoding of its bytes; every encoding decodes
// back to its bytes.
#include <algorithm>
#include <span>

#include "check.hpp"
#include "drm/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto header = drm::parse_header(bytes)) {
    const auto written = header->to_bytes();
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(written->size() == drm::kHeaderSize);
    FUZZ_CHECK(size >= drm::kHeaderSize);
    FUZZ_CHECK(std::equal(written->begin(), written->end(), data));
  }

  // Base 62 costs quadratic time in the length: a few hundred bytes cover
  // every path (identifiers are 32).
  const auto some = bytes.first(std::min<std::size_t>(size, 256));
  if (const auto decoded = drm::decode_base62(as_text(some.data(), some.size()))) {
    FUZZ_CHECK(drm::encode_base62(*decoded) == as_text(some.data(), some.size()));
  }
  const std::string text = drm::encode_base62(some);
  const auto back = drm::decode_base62(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(std::equal(back->begin(), back->end(), some.begin(), some.end()));
  return 0;
}
