// Progress of one file on a terminal: after the file's path, on the same
// line, "  NN% <done>/<total> <rate>/s", where the counts are the bytes read
// by both passes of the pipeline (a file of n bytes ends at 2n). It shows
// only once a file has taken about half a second, redraws at most five times
// a second, and is erased before the file's outcome is printed, so the
// screen ends up exactly as without it.
//
// The run uses it only when standard output and standard error are both
// terminals; otherwise not one byte of output changes. One ProgressLine per
// file, used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace zorv::pkg {

// What the process's console is; filled by main().
struct Console {
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  // Width of the terminal in columns, asked for each file (it may change);
  // 0 when unknown.
  std::function<unsigned()> columns;

  bool shows_progress() const { return stdout_is_terminal && stderr_is_terminal; }
  static Console detect();
};

// "512 B", "1.5 KiB", "58.0 MiB", ...
std::string format_bytes(std::uint64_t bytes);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{200};

  // `path` is what the run has just written to `out` (from the start of a
  // line); `input_size` is the file's size; `columns` the terminal's width.
  // The line shows nothing when the path is not plain printable ASCII (its
  // width on screen is then unknown) or the text would not fit the row: a
  // wrapped line cannot be erased by moving back on it.
  ProgressLine(std::ostream& out, std::string_view path, std::uint64_t input_size,
               unsigned columns, Clock clock = std::chrono::steady_clock::now);
  ~ProgressLine();  // erases
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Bytes read so far by both passes together.
  void update(std::uint64_t bytes_done);
  // Removes what is shown and leaves the cursor right after the path.
  void erase();

 private:
  void draw(const std::string& text);

  std::ostream& out_;
  Clock clock_;
  std::uint64_t total_;
  std::size_t room_ = 0;  // columns free after the path, one kept spare
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t shown_ = 0;  // characters on screen now
};

}  // namespace zorv::pkg
