// Progress of one file on a terminal, for zorv-pkg and zorv-unpack.
//
// The run prints a file's path (from the start of a line, no line end) and
// then hands the path to a ProgressLine, which draws after it, on the same
// row when that shows as much as a row of its own would, else on the row
// below:
//
//   clip.mp4  2/5 hashing 1.0 GiB: 45% 512.0 MiB/s 0:01 left
//
// batch position "k/n" (only when more than one file is given), the pass
// with the file's own size, percentage, rate and time left of the pass; or,
// while the file waits for something (a lock), what it waits for.
// When that does not fit, shorter forms drop the rate, the size, the
// position and the pass name, down to the bare percentage. Nothing shows
// before a file has taken half a second, redraws come at most five times a
// second, and erase() puts the cursor back right after the path with
// nothing left of the progress, so the outcome text that follows leaves the
// screen exactly as a run without progress would.
//
// Widths are terminal columns, not bytes: "é" takes one column, a CJK
// ideograph two, a combining accent none. A path whose width cannot be
// known (control or unassigned characters, invalid UTF-8) gets no progress:
// drawing beside text of unknown width could not be erased reliably.
//
// The tools use it only when standard output and standard error are both
// terminals; otherwise not one byte of their output changes. One
// ProgressLine at a time per process, used by one thread; a signal handler
// may call erase_progress_now() meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zorv {

// What the process's console is; filled by main().
struct Console {
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  // Width of the terminal in columns, asked for each file (it may change);
  // 0 when unknown.
  std::function<unsigned()> columns;
  // The descriptor erase_progress_now() writes to: standard output's.
  int fd = -1;

  bool shows_progress() const { return stdout_is_terminal && stderr_is_terminal; }
  static Console detect();
};

// "512 B", "1.5 KiB", "58.0 MiB", ...
std::string format_bytes(std::uint64_t bytes);

// "0:07", "12:34", "1:02:03".
std::string format_duration(std::chrono::seconds duration);

// Columns that `text` (UTF-8) takes on a terminal, or nothing when that
// cannot be known: invalid UTF-8, control characters, characters of no
// known width.
std::optional<std::size_t> display_width(std::string_view text);

// Where text written from the start of a row on a terminal `columns` wide
// leaves the cursor: its column on the last row (== columns when the row is
// exactly full, the terminal then waiting to wrap) and the byte offset at
// which that last row begins. Nothing when a width is unknown.
struct TextEnd {
  std::size_t column = 0;
  std::size_t last_row_start = 0;
};
std::optional<TextEnd> text_end(std::string_view text, unsigned columns);

// Removes whatever progress text is on the terminal now, with write(2)
// alone, and leaves the cursor right after the path as erase() does.
// Async-signal-safe: for the tools' SIGINT/SIGTERM/SIGHUP handlers, before
// they end the line and exit. Does nothing when nothing is shown. Once it
// has run, the ProgressLine treats its text as gone.
void erase_progress_now() noexcept;

// For progress text that another drawer than ProgressLine shows (zorv-batch's
// line of counts): `sequence` becomes what erase_progress_now() writes to
// `fd`, in place of anything published before. Nothing for fd < 0.
void publish_erase(int fd, std::string_view sequence);
// Takes the published sequence back before the text is redrawn or erased;
// false when erase_progress_now() has written it meanwhile.
bool withdraw_erase(int fd);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{200};

  // The file's place in the batch; shown as "k/n" when count > 1.
  struct Position {
    std::uint64_t index = 1;  // 1-based
    std::uint64_t count = 1;
  };

  // `path` is exactly what the run has just written to `out` from the start
  // of a line; `columns` the terminal's width. `fd` is the descriptor behind
  // `out` for erase_progress_now(), or -1 (tests) for none.
  ProgressLine(std::ostream& out, std::string_view path, unsigned columns, Position position,
               Clock clock = std::chrono::steady_clock::now, int fd = -1);
  ~ProgressLine();  // erases
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Starts the pass `name` ("hashing", "encrypting", "decrypting") over
  // `total` bytes; nothing changes when it is the current pass already.
  void pass(std::string_view name, std::uint64_t total);
  // Bytes of the current pass done so far.
  void update(std::uint64_t done);
  // Shows `what` the file waits for now ("waiting for the lock on the
  // existing output") in place of the pass, at once however early: a wait
  // is news. Shorter forms drop the position, then say "waiting" alone.
  // It stays until the next pass or erase().
  void waiting(std::string_view what);
  // Removes what is shown and leaves the cursor right after the path.
  void erase();

 private:
  enum class Place { None, SameRow, RowBelow };

  // The text of form 0 (everything) to 5 (the percentage alone).
  std::string text(int form) const;
  void draw();
  void show(Place place, const std::string& text);
  std::string erase_sequence() const;

  std::ostream& out_;
  Clock clock_;
  int fd_;
  Position position_;
  bool usable_ = false;
  std::size_t same_row_room_ = 0;  // columns free after the path, one kept spare
  std::size_t row_room_ = 0;       // columns of a row of its own, one kept spare
  std::string last_row_;           // the path's bytes on its last row
  std::chrono::steady_clock::time_point created_;

  std::string pass_;
  std::string waiting_;  // what the file waits for, when it waits
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point pass_start_;
  std::chrono::steady_clock::time_point last_draw_{};

  Place place_ = Place::None;  // where the shown text is
  bool moved_below_ = false;   // once below, the file's progress stays there
  std::size_t shown_ = 0;      // columns of the text shown now
  std::string shown_text_;
};

}  // namespace zorv
