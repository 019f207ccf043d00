// Base64 of the content key. Properties: a text it decodes is exactly the
// encoding of the bytes it gives (only the canonical form is accepted), and
// every encoding decodes back to its bytes.
#include <span>

#include "check.hpp"
#include "drm/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  if (const auto bytes = drm::decode_base64(text)) {
    FUZZ_CHECK(drm::encode_base64(bytes->bytes()) == text);
  }
  const std::string encoded = drm::encode_base64(std::span(data, size));
  const auto decoded = drm::decode_base64(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->bytes().size() == size);
  FUZZ_CHECK(std::equal(decoded->bytes().begin(), decoded->bytes().end(), data));
  return 0;
}
