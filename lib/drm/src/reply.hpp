// Strict reading of the key service's JSON replies.
//
// Records: SuccessResponse {"data": RawKeyData}, RawKeyData {"key": string},
// ErrorResponse {"error": ErrorData}, ErrorData {"name": string|null
// (optional), "message": string}. Each record may also be an array of its
// members' values in that order. Unknown members are skipped; a known member
// twice, a missing required member or a wrong type fails; only white space
// may follow the document; nesting past 128 levels fails.
//
// The array form holds every member of the record: ErrorData is always
// [name-or-null, message], never [message] alone. 128 levels of arrays and
// objects, the outermost record counted, pass; 129 fail. A leading byte-order
// mark, a NUL byte and invalid UTF-8 fail; numbers of any size may sit in
// skipped members, and so may escaped surrogates without their partner
// ("\udc00"), which fail only in the strings that are decoded: "key",
// "name", "message" and the records' own member names. Pure functions, safe
// from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace drm::detail {

struct ErrorData {
  std::optional<std::string> name;
  std::string message;
};

// The "key" string of a SuccessResponse, or the parser's complaint.
std::expected<std::string, std::string> parse_success_response(std::string_view body);

// The ErrorData of an ErrorResponse, or the parser's complaint.
std::expected<ErrorData, std::string> parse_error_response(std::string_view body);

}  // namespace drm::detail
