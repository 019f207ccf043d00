/*
 * Splits a manifest or report into records, each ended by one separator character, read from the
 * caller's stream or from a regular file. next() searches the buffer from pos_ and calls fill()
 * for another block only when no separator is left there. Failures come back as text that names
 * the input, so callers can print them as they are.
 */
#include "zorv/batch/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/file.hpp"
#include "zorv/paths.hpp"

namespace zorv::batch {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// What the system said about an errno code, as every other error shows it.
std::string reason(int code) {
#ifdef _WIN32
  // errno codes, not the Win32 codes IoError takes there.
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
#else
  return drm::IoError::from_os(code).text();
#endif
}

}  // namespace

std::expected<RecordReader, std::string> RecordReader::open(const std::string& name,
                                                            std::istream& in, char separator) {
  // The stream is only borrowed: the reader keeps its address, so it must outlive the reader.
  if (name == "-") return RecordReader("standard input", &in, Fd(), separator);
  const std::string shown = drm::debug_quote(name);
  // O_NONBLOCK: a FIFO's open returns at once; its type is then checked on
  // the open file, so nothing can be swapped in between.
  int fd;
  do {
    fd = ::open(path_from_utf8(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("cannot open " + shown + ": " + reason(errno));
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot open " + shown + ": " + reason(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(shown + ": " + drm::kNotRegularFileText);
  return RecordReader(shown, nullptr, std::move(file), separator);
}

// Appends at most one chunk to the buffer. True means at least one byte came; false means the end,
// which end_ remembers so the source is not read again.
std::expected<bool, std::string> RecordReader::fill() {
  if (end_) return false;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  std::size_t got = 0;
  if (in_) {
    in_->read(buffer_.data() + old, static_cast<std::streamsize>(kChunk));
    got = static_cast<std::size_t>(in_->gcount());
    // Only bad() is an error: a short last block also sets the fail and end bits, yet its gcount()
    // bytes count.
    if (in_->bad()) return std::unexpected("cannot read " + shown_);
  } else {
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected("cannot read " + shown_ + ": " + reason(errno));
    got = static_cast<std::size_t>(n);
  }
  buffer_.resize(old + got);
  if (got == 0) end_ = true;
  return got > 0;
}

// Returns the next record without its separator, or nothing at the end. "a\n\nb" gives "a", "" and
// "b": a last record needs no separator, while "a\n" gives "a" alone, with no empty record after
// it.
std::expected<std::optional<std::string>, std::string> RecordReader::next() {
  const auto too_long = [&] {
    return std::unexpected(shown_ + ": a record is longer than " + std::to_string(kMaxRecord) +
                           " bytes");
  };
  for (;;) {
    const std::size_t end = buffer_.find(separator_, pos_);
    if (end != std::string::npos) {
      if (end - pos_ > kMaxRecord) return too_long();
      std::string record = buffer_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return record;
    }
    // Checked before reading on, so a source without separators cannot fill the memory: the buffer
    // never grows past kMaxRecord plus one chunk.
    if (buffer_.size() - pos_ > kMaxRecord) return too_long();
    // Dropping used records only here moves the unfinished rest once per block, not once per
    // record.
    buffer_.erase(0, pos_);
    pos_ = 0;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (buffer_.empty()) return std::nullopt;
      if (buffer_.size() > kMaxRecord) return too_long();
      std::string record = std::move(buffer_);
      // A moved-from string may hold anything; cleared, it makes the next call report the end.
      buffer_.clear();
      return record;
    }
  }
}

}  // namespace zorv::batch
