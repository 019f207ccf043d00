/*
 * Replays a byte string on a grid of cells and returns the text left in each row. A cursor and a
 * pending-wrap flag carry the state from one character to the next, and rows are added as the
 * cursor moves down. The calling thread's locale is switched for the decoding and has to be
 * restored on every way out, including the throws.
 */
#include "terminal.hpp"

#include <locale.h>
#include <wchar.h>

#include <cwchar>
#include <stdexcept>

namespace drm::test {

std::vector<std::string> terminal_rows(const std::string& bytes, unsigned columns) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) throw std::runtime_error("no C.UTF-8 locale");
  const locale_t old = uselocale(utf8);

  // Each cell holds the bytes of the character shown there; the second
  // cell of a wide character is empty.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0;
  std::size_t column = 0;
  // Set when a character fills the last column: the cursor stays there and the wrap waits for the
  // next printable character. With 4 columns, "abcd" leaves column 3 and the flag set, and a
  // following "e" lands in row 1, column 0.
  bool pending_wrap = false;
  const auto down = [&] {
    ++row;
    if (rows.size() <= row) rows.resize(row + 1);
  };

  std::mbstate_t state{};
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
      pending_wrap = false;
      ++i;
    } else if (c == '\n') {
      down();
      pending_wrap = false;
      ++i;
    } else if (c == '\b') {
      // Cancelling the wrap uses up the backspace, so the cursor stays on the last column.
      if (pending_wrap) {
        pending_wrap = false;
      } else if (column > 0) {
        --column;
      }
      ++i;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      // Also in the pending wrap, the cell under the cursor goes too.
      if (rows[row].size() > column) rows[row].resize(column);
      pending_wrap = false;
      i += 3;
    } else if (bytes.compare(i, 3, "\x1b[A") == 0) {
      if (row > 0) --row;
      pending_wrap = false;
      i += 3;
    } else {
      wchar_t wc = 0;
      const std::size_t n = std::mbrtowc(&wc, bytes.data() + i, bytes.size() - i, &state);
      // mbrtowc reports invalid and incomplete sequences as the two largest size_t values, so one
      // comparison catches both; 0 means a NUL byte.
      if (n == 0 || n > bytes.size() - i) {
        uselocale(old);
        throw std::runtime_error("terminal_rows: invalid UTF-8 or control byte");
      }
      const std::string glyph = bytes.substr(i, n);
      i += n;
      const int w = wcwidth(wc);
      if (w < 0) {
        uselocale(old);
        throw std::runtime_error("terminal_rows: character of unknown width");
      }
      if (w == 0) {  // joins the character before it
        // After a wide character this is its empty second cell, which still puts the mark right
        // behind the character when the row is joined.
        const std::size_t at = pending_wrap ? column : (column > 0 ? column - 1 : 0);
        if (rows[row].size() <= at) rows[row].resize(at + 1, " ");
        rows[row][at] += glyph;
        continue;
      }
      const auto width = static_cast<std::size_t>(w);
      if (pending_wrap || column + width > columns) {
        down();
        column = 0;
        pending_wrap = false;
      }
      // Taken only after down(), which may resize rows and invalidate references into it.
      auto& cells = rows[row];
      if (cells.size() < column + width) cells.resize(column + width, " ");
      cells[column] = glyph;
      if (width == 2) cells[column + 1].clear();
      if (column + width == columns) {
        column = columns - 1;
        pending_wrap = true;
      } else {
        column += width;
      }
    }
  }
  uselocale(old);

  std::vector<std::string> text;
  for (const auto& cells : rows) {
    std::string line;
    for (const auto& cell : cells) line += cell;
    text.push_back(line);
  }
  while (!text.empty() && text.back().empty()) text.pop_back();
  return text;
}

}  // namespace drm::test
