/*
 * Detects whether the standard streams are terminals, and draws a progress text that can be taken
 * back after a path already on the line. The constructor settles how many columns are free;
 * update() then limits the rate, composes the text and passes it to draw(), which backs over the
 * old text and writes the new one. shown_ tells draw() and erase() how far to move back, so
 * nothing else may be written on that row while a text is shown.
 */
#include "progress.hpp"

#include <cstdio>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace zorv::pkg {

Console Console::detect() {
  Console console;
#ifdef _WIN32
  // A console, not merely a character device (_isatty is also true for NUL).
  // The progress text erases itself with an escape sequence, which a console
  // follows only in virtual terminal mode; where that cannot be switched on,
  // the console counts as none.
  const auto is_console = [](DWORD which, bool terminal_mode) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    if (!terminal_mode || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  };
  console.stderr_is_terminal = is_console(STD_ERROR_HANDLE, false);
  // Standard error is tested first, so standard output's console mode is changed only when both
  // are consoles.
  console.stdout_is_terminal = console.stderr_is_terminal && is_console(STD_OUTPUT_HANDLE, true);
  console.columns = [] {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0u;
    // The window's edges are inclusive: columns 0 to 79 make 80.
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
  };
#else
  console.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  console.stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  console.columns = [] {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0u;
    return static_cast<unsigned>(size.ws_col);
  };
#endif
  return console;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, std::string_view path, std::uint64_t input_size,
                           unsigned columns, Clock clock)
    : out_(out), clock_(std::move(clock)), total_(2 * input_size), start_(clock_()) {
  // room_ stays 0 here, which turns update() off for good; that also keeps a zero total_ out of
  // its division.
  if (columns == 0 || input_size == 0 || !is_plain_ascii(path)) return;
  const std::size_t column = path.size() % columns;
  // A path that exactly fills its last row leaves the cursor in the
  // terminal's pending-wrap state, where moving back is unreliable.
  if (column == 0 && !path.empty()) return;
  // With 80 columns, a path of 100 characters ends at column 20 of its second row and leaves 59.
  room_ = columns - column - 1;
}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::update(std::uint64_t bytes_done) {
  if (room_ == 0) return;
  const auto now = clock_();
  if (now - start_ < kDelay) return;
  if (shown_ > 0 && now - last_draw_ < kInterval) return;
  last_draw_ = now;

  const std::uint64_t done = bytes_done < total_ ? bytes_done : total_;
  const auto percent = static_cast<unsigned>(done * 100 / total_);
  // At least kDelay has passed by now, so the rate is not divided by zero.
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(done) / seconds);
  char head[16];
  std::snprintf(head, sizeof head, "  %3u%% ", percent);
  draw(head + format_bytes(done) + "/" + format_bytes(total_) + " " + format_bytes(rate) + "/s");
}

void ProgressLine::erase() {
  if (shown_ == 0) return;
  out_ << std::string(shown_, '\b') << "\x1b[K" << std::flush;
  shown_ = 0;
}

void ProgressLine::draw(const std::string& text) {
  if (text.size() > room_) {
    erase();
    return;
  }
  out_ << std::string(shown_, '\b') << text;
  // Backspaces move without erasing, so a shorter text needs the old one's tail cleared.
  if (text.size() < shown_) out_ << "\x1b[K";
  out_ << std::flush;
  shown_ = text.size();
}

}  // namespace zorv::pkg
