// UTF-8 checks shared by the command-line tools: whether text from the
// operating system (arguments, environment values, file contents) is valid
// UTF-8, and a lossy form of bytes for showing paths to a user.
//
// Plain functions over bytes; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD: one replacement
// for each maximal subpart of an ill-formed sequence, so "\xE2\x82" (a
// truncated three-byte sequence) gives one U+FFFD and "\xFF\xFF" gives two.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zorv
