// The output tree reached through directory handles. Every folder below
// --out is opened relative to the one above it without following a link,
// and every file in it (the up-to-date check, the temporary file, the
// rename) is named relative to its folder's handle. A folder swapped for a
// link while an entry is under way therefore makes that entry fail instead
// of sending its output wherever the link points.
//
// --out itself is the caller's choice and may be a link. POSIX only, as
// zorv-batch is. One TreeDir or TreeOutput per thread; move-only.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drm/error.hpp"
#include "drm/file.hpp"

namespace zorv::batch {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Closes now and reports the error closing gives.
  std::expected<void, drm::IoError> close();

 private:
  int fd_ = -1;
};

// An open file as the packaging pipeline reads and writes it.
class FdFile final : public drm::Input, public drm::Output {
 public:
  explicit FdFile(Fd fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, drm::IoError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, drm::IoError> seek(std::uint64_t offset) override;
  std::expected<drm::FileStat, drm::IoError> stat() const override;
  std::expected<std::size_t, drm::IoError> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, drm::IoError> close() { return fd_.close(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// A folder of the output tree and the path it was reached by (for the
// stop-signal register, which removes by name).
struct TreeDir {
  Fd fd;
  std::filesystem::path path;
};

// Opens --out itself (a link is followed: the caller named it).
std::expected<TreeDir, drm::IoError> open_tree(const std::filesystem::path& out);

// Opens the folder `names` below `dir`, one step at a time with
// O_NOFOLLOW | O_DIRECTORY, creating the steps that are missing. A step that
// is a symbolic link fails with kLinkedOutputText.
std::expected<TreeDir, drm::IoError> open_steps(const TreeDir& dir,
                                                std::span<const std::string_view> names);

// What `name` in `dir` is, a link not followed; nothing when it is absent.
std::expected<std::optional<struct stat>, drm::IoError> stat_at(const TreeDir& dir,
                                                                std::string_view name);

// Opens the regular file `name` in `dir` for reading, never following a
// link and never waiting in the open (a FIFO); anything else fails with
// drm::kNotRegularFileText.
std::expected<FdFile, drm::IoError> open_regular_at(const TreeDir& dir, std::string_view name);

// A new file that takes the name `name` in `dir` only by commit(): the bytes
// go to a hidden temporary file beside it, registered with the stop-signal
// handlers, and the rename replaces whatever regular file had the name (a
// new inode: an output with other hard links is never written through).
// Removed again on every other way out. `dir` must outlive it.
class TreeOutput {
 public:
  // `permissions`: the mode bits to take over from the output replaced.
  static std::expected<TreeOutput, drm::IoError> create(const TreeDir& dir, std::string name,
                                                        std::optional<mode_t> permissions);
  TreeOutput(TreeOutput&& other) noexcept;
  TreeOutput& operator=(TreeOutput&&) = delete;
  ~TreeOutput();

  FdFile& file() { return file_; }
  // Closes the file (a failed close fails: the data may not be stored) and
  // renames it over `name`.
  std::expected<void, drm::IoError> commit();

 private:
  TreeOutput(const TreeDir& dir, std::string name, std::string temporary, FdFile file);
  void discard();

  int dir_fd_;
  std::string name_;
  std::string temporary_;
  std::filesystem::path registered_;  // the temporary file's path
  FdFile file_;
  bool done_ = false;
};

}  // namespace zorv::batch
