// What the tools need from the operating system beyond files: arguments,
// environment values and the current directory as UTF-8 text, and standard
// streams that write bytes exactly as given.
//
// On Windows the system speaks UTF-16 and the C runtime translates line ends
// on text streams; these functions hide both, so the rest of the tools work
// on UTF-8 and "\n" everywhere.
//
// prepare_standard_streams runs once, at start-up, before any other thread;
// env_text and canonical_current_dir read the process's environment and
// current directory, safe while no thread changes them; the rest are plain
// functions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drm/error.hpp"

namespace zorv {

// UTF-16 text as UTF-8. A lone surrogate, which no Unicode text holds,
// becomes the byte 0xFF: not valid UTF-8, so the UTF-8 checks downstream
// reject it as they reject any other ill-formed input, and a lossy display
// shows one U+FFFD in its place.
std::string utf16_to_utf8(std::u16string_view text);

#ifdef _WIN32
// The arguments of wmain as UTF-8 text (see utf16_to_utf8).
std::vector<std::string> args_from_wide(int argc, wchar_t** argv);
#endif

// Puts standard input, output and error into binary mode, so "\n" is written
// as a single line feed, and a console's output code page to UTF-8, so that
// non-ASCII names show. Does nothing on POSIX.
void prepare_standard_streams();

// The value of an environment variable when it is set (an empty value counts)
// and is valid Unicode text, as UTF-8.
std::optional<std::string> env_text(const char* name);

// The process's current directory in canonical form, links resolved; on
// Windows the extended-length form beginning with "\\?\".
std::expected<std::filesystem::path, drm::IoError> canonical_current_dir();

// A path's text as UTF-8 (lossy where the path is not valid Unicode).
std::string path_text(const std::filesystem::path& path);

}  // namespace zorv
