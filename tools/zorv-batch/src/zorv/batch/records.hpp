// Manifests and reports read one record at a time: lines, or entries ended
// by NUL with --null. Only a regular file or standard input is read (never
// a device such as /dev/zero, never a FIFO whose open would wait), and no
// record may be longer than kMaxRecord bytes, so memory stays flat however
// long the file is.
//
// One reader per file, owned by one thread; move-only.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <optional>
#include <string>

#include "zorv/batch/tree.hpp"

namespace zorv::batch {

inline constexpr std::size_t kMaxRecord = 64 * 1024;

class RecordReader {
 public:
  // Opens `name` ("-": `in`, whatever kind of file standard input is).
  // Fails with a text for the user: "cannot open <name>" or
  // "<name>: not a regular file".
  static std::expected<RecordReader, std::string> open(const std::string& name, std::istream& in,
                                                       char separator);

  // The next record without its separator (the last one may lack it);
  // nothing at the end. Fails with a text naming the file when a record is
  // longer than kMaxRecord or reading fails.
  std::expected<std::optional<std::string>, std::string> next();

 private:
  RecordReader(std::string shown, std::istream* in, Fd fd, char separator)
      : shown_(std::move(shown)), in_(in), fd_(std::move(fd)), separator_(separator) {}
  // Appends up to one chunk to buffer_; false at the end.
  std::expected<bool, std::string> fill();

  std::string shown_;  // the name as messages give it
  std::istream* in_;   // standard input, or
  Fd fd_;              // the regular file
  char separator_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool end_ = false;
};

}  // namespace zorv::batch
