#include "zorv/progress.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>
#endif

namespace zorv {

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
  console.stdout_is_terminal = console.stderr_is_terminal && is_console(STD_OUTPUT_HANDLE, true);
  console.columns = [] {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0u;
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
  console.fd = STDOUT_FILENO;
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

std::string format_duration(std::chrono::seconds duration) {
  const auto total = static_cast<unsigned long long>(std::max<std::int64_t>(duration.count(), 0));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
  }
  return text;
}

namespace {

// The column width of each character of `text`, in order, with the byte
// offset where it starts; nothing when one is unknown.
struct Glyph {
  std::size_t offset;
  int width;
};

#ifdef _WIN32
// Windows has no wcwidth; printable ASCII is all we can vouch for there.
std::optional<std::vector<Glyph>> glyphs(std::string_view text) {
  std::vector<Glyph> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return std::nullopt;
    out.push_back({i, 1});
  }
  return out;
}
#else
// Widths come from the C library's wcwidth under its built-in "C.UTF-8"
// locale, whatever locale the user has set: glibc keeps its tables in step
// with Unicode (wide East Asian characters, zero-width combining marks),
// which is what terminals themselves go by, and a table of our own would
// only fall behind. The locale is made once and switched to for this thread
// alone (uselocale), so nothing else in the process sees it.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

std::optional<std::vector<Glyph>> glyphs(std::string_view text) {
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) {
    for (const char c : text) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
  }
  struct Restore {
    locale_t old;
    ~Restore() {
      if (old != static_cast<locale_t>(0)) uselocale(old);
    }
  } restore{locale != static_cast<locale_t>(0) ? uselocale(locale) : static_cast<locale_t>(0)};

  std::vector<Glyph> out;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < text.size();) {
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      return std::nullopt;  // NUL or invalid or cut-short UTF-8
    }
    const int width = wcwidth(c);
    if (width < 0) return std::nullopt;
    out.push_back({i, width});
    i += n;
  }
  return out;
}
#endif

}  // namespace

std::optional<std::size_t> display_width(std::string_view text) {
  const auto all = glyphs(text);
  if (!all) return std::nullopt;
  std::size_t width = 0;
  for (const Glyph& g : *all) width += static_cast<std::size_t>(g.width);
  return width;
}

std::optional<TextEnd> text_end(std::string_view text, unsigned columns) {
  const auto all = glyphs(text);
  if (!all || columns == 0) return std::nullopt;
  TextEnd end;
  for (const Glyph& g : *all) {
    const auto width = static_cast<std::size_t>(g.width);
    if (width > columns) return std::nullopt;
    // A zero-width mark joins the character before it, even across a wrap
    // that is still pending. A character that does not fit the rest of the
    // row goes to the next one whole (a wide one leaves a blank behind).
    if (width > 0 && end.column + width > columns) {
      end.column = 0;
      end.last_row_start = g.offset;
    }
    end.column += width;
  }
  return end;
}

// ---- what erase_progress_now() writes ----
//
// The sequence that erases the text on screen is prepared by the drawing
// thread in one of two static slots and published by storing the slot's
// number; whoever takes the number back (exchange with -1), the handler or
// the next draw, is the one who erases. A handler thus never reads a slot
// while it is being filled, unless it stalls on another thread across two
// whole redraws.
namespace {

constexpr std::size_t kMaxEraseBytes = 4096;
struct EraseSlot {
  std::array<char, kMaxEraseBytes> bytes{};
  std::size_t size = 0;
};
EraseSlot g_slots[2];
std::atomic<int> g_published{-1};
std::atomic<int> g_fd{-1};
int g_next_slot = 0;
static_assert(std::atomic<int>::is_always_lock_free);

void publish(int fd, const std::string& sequence) {
  if (fd < 0 || sequence.size() > kMaxEraseBytes) return;
  EraseSlot& slot = g_slots[g_next_slot];
  std::memcpy(slot.bytes.data(), sequence.data(), sequence.size());
  slot.size = sequence.size();
  g_fd.store(fd);
  g_published.store(g_next_slot);
  g_next_slot ^= 1;
}

// Whether the shown text is still ours to erase: false when a handler has
// erased it meanwhile. Unpublishes it either way.
bool take_back(int fd) {
  if (fd < 0) return true;
  return g_published.exchange(-1) >= 0;
}

}  // namespace

void erase_progress_now() noexcept {
#ifndef _WIN32
  const int slot = g_published.exchange(-1);
  if (slot < 0) return;
  const int fd = g_fd.load();
  const int saved_errno = errno;
  const char* p = g_slots[slot].bytes.data();
  std::size_t left = g_slots[slot].size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
#endif
}

void publish_erase(int fd, std::string_view sequence) { publish(fd, std::string(sequence)); }

bool withdraw_erase(int fd) { return take_back(fd); }

// ---- the line ----

namespace {

constexpr int kForms = 6;
// Below this much of a pass, its rate says little yet.
constexpr std::chrono::milliseconds kRateAfter{250};

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, std::string_view path, unsigned columns,
                           Position position, Clock clock, int fd)
    : out_(out), clock_(std::move(clock)), fd_(fd), position_(position), created_(clock_()) {
  if (columns < 2) return;
  const auto end = text_end(path, columns);
  if (!end) return;
  usable_ = true;
  // One column stays free: text reaching the right margin would leave the
  // terminal waiting to wrap, where moving back is unreliable.
  same_row_room_ = end->column + 1 < columns ? columns - end->column - 1 : 0;
  row_room_ = columns - 1;
  last_row_ = std::string(path.substr(end->last_row_start));
}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::pass(std::string_view name, std::uint64_t total) {
  if (!waiting_.empty()) {
    waiting_.clear();
    last_draw_ = {};  // the pass is drawn again at once
  }
  if (name == pass_ && total == total_) return;
  pass_ = std::string(name);
  total_ = total;
  done_ = 0;
  pass_start_ = clock_();
  // A new pass redraws at once rather than after the interval.
  last_draw_ = {};
}

void ProgressLine::update(std::uint64_t done) {
  if (!usable_ || pass_.empty() || total_ == 0 || !waiting_.empty()) return;
  done_ = std::min(done, total_);
  const auto now = clock_();
  if (now - created_ < kDelay) return;
  const bool pass_end = done_ == total_;
  if (place_ != Place::None && !pass_end && now - last_draw_ < kInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressLine::waiting(std::string_view what) {
  if (!usable_) return;
  waiting_ = std::string(what);
  last_draw_ = clock_();
  draw();
}

std::string ProgressLine::text(int form) const {
  const auto now = clock_();
  std::vector<std::string> parts;
  const bool with_position = position_.count > 1 && form <= (waiting_.empty() ? 2 : 0);
  if (with_position) {
    parts.push_back(std::to_string(position_.index) + "/" + std::to_string(position_.count));
  }
  if (!waiting_.empty()) {
    parts.push_back(form <= 1 ? waiting_ : "waiting");
    std::string line = " ";
    for (const auto& part : parts) line += " " + part;
    return line;
  }
  if (form <= 1) {
    parts.push_back(pass_ + " " + format_bytes(total_) + ":");
  } else if (form <= 4) {
    parts.push_back(pass_);
  }
  parts.push_back(std::to_string(done_ * 100 / total_) + "%");

  const double seconds = std::chrono::duration<double>(now - pass_start_).count();
  const bool rate_known = now - pass_start_ >= kRateAfter && done_ > 0;
  if (rate_known) {
    const double rate = static_cast<double>(done_) / seconds;
    if (form == 0) parts.push_back(format_bytes(static_cast<std::uint64_t>(rate)) + "/s");
    if (form <= 3 && done_ < total_) {
      const double left = static_cast<double>(total_ - done_) / rate;
      parts.push_back(format_duration(std::chrono::seconds(static_cast<std::int64_t>(left + 0.999))) +
                      " left");
    }
  }
  std::string line = " ";
  for (const auto& part : parts) line += " " + part;
  return line;
}

void ProgressLine::draw() {
  std::optional<std::string> same_row;
  std::optional<std::string> row_below;
  for (int form = 0; form < kForms && !row_below; ++form) {
    std::string candidate = text(form);
    if (!same_row && !moved_below_ && candidate.size() <= same_row_room_) same_row = candidate;
    if (candidate.size() <= row_room_) row_below = std::move(candidate);
  }
  // The path's row when it shows as much as a row of its own would.
  if (same_row && row_below && *same_row == *row_below) {
    show(Place::SameRow, *same_row);
  } else if (row_below) {
    moved_below_ = true;
    show(Place::RowBelow, *row_below);
  } else {
    erase();
  }
}

std::string ProgressLine::erase_sequence() const {
  switch (place_) {
    case Place::None:
      return {};
    case Place::SameRow:
      return std::string(shown_, '\b') + "\x1b[K";
    case Place::RowBelow:
      // Clear the progress row, go up to the path's last row and write that
      // row again: the cursor ends right after the path, in the same state
      // (waiting to wrap, if the path filled its row) as after printing it.
      return "\r\x1b[K\x1b[A\r" + last_row_;
  }
  return {};
}

void ProgressLine::show(Place place, const std::string& text) {
  if (place == place_ && text == shown_text_) return;
  std::string bytes;
  if (place_ != Place::None) {
    if (!take_back(fd_)) {
      place_ = Place::None;  // a signal handler erased it meanwhile
      shown_text_.clear();
    } else if (place_ == place) {
      // Redraw in place: back to where the text starts, then overwrite.
      bytes = place == Place::SameRow ? std::string(shown_, '\b') : std::string("\r");
    } else {
      bytes = erase_sequence();
      place_ = Place::None;
    }
  }
  if (place_ == Place::None && place == Place::RowBelow) bytes += "\r\n";
  bytes += text;
  bytes += "\x1b[K";
  out_ << bytes << std::flush;
  place_ = place;
  shown_ = text.size();
  shown_text_ = text;
  publish(fd_, erase_sequence());
}

void ProgressLine::erase() {
  if (place_ == Place::None) return;
  if (take_back(fd_)) out_ << erase_sequence() << std::flush;
  place_ = Place::None;
  shown_ = 0;
  shown_text_.clear();
}

}  // namespace zorv
