// A terminal of fixed width and unbounded height, enough to check what the
// tools' progress display leaves on screen: printable UTF-8 (wide
// characters take two columns, combining marks none, a character that does
// not fit the row wraps whole), the right margin's pending wrap, "\r",
// "\n" (down one row, same column, as a terminal does without the tty's
// CR-LF translation), "\b", "\x1b[K" (clear to end of row) and "\x1b[A"
// (up one row). Widths come from the C library under "C.UTF-8".
#pragma once

#include <string>
#include <vector>

namespace drm::test {

// The rows shown after `bytes`, trailing empty rows dropped.
std::vector<std::string> terminal_rows(const std::string& bytes, unsigned columns);

}  // namespace drm::test
