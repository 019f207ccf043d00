// The key service's reply parser. Properties: whatever it accepts, as
// either record, is JSON text (checked by an independent recogniser), and a
// key it returns is exactly the "key" string that nlohmann-json's document
// model finds at the same place, where that model reads the body at all.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json_grammar.hpp"
#include "reply.hpp"

namespace {

// The key as a document model sees it, in the object or array forms; nothing
// when the document does not parse there (escapes it refuses, huge numbers)
// or holds no such string.
std::optional<std::string> key_in_document(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* data = nullptr;
  if (doc.is_object() && doc.contains("data")) data = &doc["data"];
  if (doc.is_array() && doc.size() == 1) data = &doc[0];
  if (data == nullptr) return std::nullopt;
  const nlohmann::json* key = nullptr;
  if (data->is_object() && data->contains("key")) key = &(*data)["key"];
  if (data->is_array() && data->size() == 1) key = &(*data)[0];
  if (key == nullptr || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = as_text(data, size);
  const auto key = drm::detail::parse_success_response(body);
  const auto error = drm::detail::parse_error_response(body);
  if (key || error) FUZZ_CHECK(fuzz::JsonGrammar::is_json(body));
  if (key) {
    // nlohmann-json skips a byte-order mark the reply parser refuses, so the
    // document model sees no other text than the parser did.
    const auto expected = key_in_document(body);
    if (expected) FUZZ_CHECK(*key == *expected);
  }
  return 0;
}
