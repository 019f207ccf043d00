// Files through the operating system's own calls, so that every failure
// carries the system's error code and message (POSIX here, the wide-char
// Windows API behind the same interface).
//
// Input and Output are the two views the packaging pipeline needs; File is
// the real implementation, and tests may supply their own (short reads,
// failing writes). A File is owned by one thread at a time; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "drm/error.hpp"

namespace drm {

// What identifies a file's content for change detection and what names the
// file itself (device and inode on POSIX, volume and file id on Windows).
struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // Reads at most buffer.size() bytes; 0 only at the end of the file.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
  // Moves to an absolute offset from the start; returns the new position.
  virtual std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) = 0;
  // Size and modification time, or nothing when the input cannot tell.
  virtual std::optional<FileStat> stat() const { return std::nullopt; }
};

class Output {
 public:
  virtual ~Output() = default;
  // One write call: returns how many bytes were accepted (may be fewer).
  virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
};

// Hands `bytes` to `out` until all are accepted. A write that accepts none
// of a non-empty rest fails with "write zero".
std::expected<void, IoError> write_all(Output& out, std::span<const std::uint8_t> bytes);

class File final : public Input, public Output {
 public:
  // Opens an existing file for reading.
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  // Creates a file for writing, or truncates an existing one to length 0.
  // New files get mode 0666 less the umask.
  static std::expected<File, IoError> create(const std::filesystem::path& path);
  // Creates a new file for writing; fails (AlreadyExists) if the path exists.
  static std::expected<File, IoError> create_new(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) override;
  std::optional<FileStat> stat() const override;
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;

  // Closes now and reports the error that closing gives, if any.
  std::expected<void, IoError> close();

 private:
  using Handle = std::intptr_t;  // fd on POSIX, HANDLE on Windows
  explicit File(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// Status of the file a path names, links followed; nothing if it does not
// exist or cannot be asked.
std::optional<FileStat> stat_path(const std::filesystem::path& path);

// Whether `path` names the same file as the open `file` (same device and
// inode). A path that does not exist names no file.
bool is_same_file(const Input& file, const std::filesystem::path& path);

}  // namespace drm
