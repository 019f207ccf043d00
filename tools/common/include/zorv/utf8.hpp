// UTF-8 checks shared by the command-line tools: whether text from the
// operating system (arguments, environment values, file contents) is valid
// UTF-8, a lossy form of bytes for showing paths to a user, and the escaped
// form in which text from outside reaches a terminal.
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

// `text` made safe to write to a terminal. File names, paths and the key
// service's messages come from outside; written raw, a line feed, carriage
// return or escape sequence in them could forge or erase the lines the user
// reads (a fake " ...Done", a cursor moved up). So:
// - control characters other than tab become escapes: C0 as "\0", "\n",
//   "\r" or "\u{1b}"-style hex, DEL as "\u{7f}", C1 (U+0080-U+009F) as
//   "\u{9b}"-style hex;
// - each byte of an ill-formed UTF-8 sequence becomes "\xff"-style hex, so
//   a name that is not UTF-8 still shows which bytes it has, and no raw
//   byte can act as an 8-bit control;
// - everything else, non-ASCII text included, passes byte for byte.
// Backslashes are not doubled, so ordinary text (Windows paths included)
// reads as it is.
std::string escape_for_terminal(std::string_view text);

}  // namespace zorv
