// Files through the operating system's own calls, so that every failure
// carries the system's error code and message (POSIX here, the wide-char
// Windows API behind the same interface).
//
// Input and Output are the two views the packaging pipeline needs; File is
// the real implementation, and tests may supply their own (short reads,
// failing writes). A File is owned by one thread at a time; move-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "drm/error.hpp"

namespace drm {

// The text a file fails with when it must be a regular file and is not.
inline constexpr const char* kNotRegularFileText = "not a regular file";

// What File::lock_exclusive fails with after waiting `waited` for the
// lock: "the file is locked by another process (flock); gave up after
// waiting 5 s" (LockFileEx on Windows).
std::string lock_held_text(std::chrono::milliseconds waited);

// What File::copy_from fails with when the disk cannot take the new bytes;
// the file then holds its old bytes.
inline constexpr const char* kNoSpaceKeptText =
    "not enough disk space to copy the new bytes into the existing file, which keeps its old "
    "bytes: No space left on device";

enum class FileType { Regular, Directory, Symlink, Other };

// What identifies a file's content for change detection and what names the
// file itself (device and inode on POSIX, volume and file id on Windows).
// The change time (ctime) moves on every write and attribute change and
// cannot be set back by a user, unlike the modification time.
struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  FileType type = FileType::Regular;
  std::uint64_t links = 1;
  std::uint32_t permissions = 0;  // the 0777 bits on POSIX
  std::uint32_t owner = 0;        // user and group ids on POSIX, 0 on Windows
  std::uint32_t group = 0;
};

// An I/O buffer whose start is page-aligned. Where a buffer starts matters
// to the kernel's copies into and out of it: on x86-64 a destination that
// is not at least 32-byte aligned makes every read() of a cached file copy
// at a fraction of the speed (measured on AMD EPYC: a buffer 16 bytes past
// a cache line doubled the system time of packaging a 96 MiB file), and a
// large std::vector or malloc block starts exactly there, 16 bytes into its
// pages. The bytes are left as the allocator gives them, so the pages of a
// large buffer that no read reaches (past a small file's bytes) need not
// take memory; callers only use what a read filled. Move-only.
class ChunkBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // Throws std::bad_alloc when the memory cannot be had.
  explicit ChunkBuffer(std::size_t size)
      : data_(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size,
                                                        std::align_val_t{kAlignment}))),
        size_(size) {}
  ChunkBuffer(ChunkBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Empty once moved from.
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{kAlignment}); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_;
};

class Input {
 public:
  virtual ~Input() = default;
  // Reads at most buffer.size() bytes; 0 only at the end of the file.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
  // Moves to an absolute offset from the start; returns the new position.
  virtual std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) = 0;
  // Size and modification time, or why they cannot be had (an input that
  // cannot tell at all fails with kind Uncategorized).
  virtual std::expected<FileStat, IoError> stat() const {
    return std::unexpected(IoError::from_kind(ErrorKind::Uncategorized));
  }
};

class Output {
 public:
  virtual ~Output() = default;
  // One write call: returns how many bytes were accepted (may be fewer).
  virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
  // Told once the last byte is written: nothing more will be, so that an
  // output may start storing them while its writer finishes up.
  virtual void finished() {}
};

// Hands `bytes` to `out` until all are accepted. A write that accepts none
// of a non-empty rest fails with "write zero".
std::expected<void, IoError> write_all(Output& out, std::span<const std::uint8_t> bytes);

class File final : public Input, public Output {
 public:
  // Opens an existing file for reading.
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  // Opens an existing regular file for reading without ever blocking in the
  // open itself (a FIFO would wait for a writer): anything else fails with
  // kind InvalidInput, kNotRegularFileText. `status`, when given, receives
  // the open file's status (no need to ask again).
  static std::expected<File, IoError> open_read_regular(const std::filesystem::path& path,
                                                        FileStat* status = nullptr);
  // Creates a file for writing, or truncates an existing one to length 0.
  // New files get mode 0666 less the umask.
  static std::expected<File, IoError> create(const std::filesystem::path& path);
  // Creates a new file for writing; fails (AlreadyExists) if the path exists.
  static std::expected<File, IoError> create_new(const std::filesystem::path& path);
  // As create_new, but open for reading too (its bytes can be copied
  // elsewhere later), with the permission bits `mode` less the umask.
  static std::expected<File, IoError> create_new_rw(const std::filesystem::path& path,
                                                    std::uint32_t mode);
  // Opens an existing file for writing without creating or truncating it,
  // and without blocking in the open itself (a FIFO without a reader fails
  // with the OS's error instead of waiting).
  static std::expected<File, IoError> open_write_existing(const std::filesystem::path& path);

#ifndef _WIN32
  // Takes over the open descriptor `fd`, which the File closes (for files
  // opened relative to a folder's descriptor).
  static File adopt_descriptor(int fd) { return File(static_cast<Handle>(fd)); }
  // The descriptor, still owned by the File.
  int descriptor() const { return static_cast<int>(handle_); }
#endif

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) override;
  // The open file's status, or the system's error of asking for it.
  std::expected<FileStat, IoError> stat() const override;
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;

  // Sets the permission bits (0777 on POSIX) regardless of the umask.
  std::expected<void, IoError> set_permissions(std::uint32_t permissions);

  // Takes an exclusive advisory lock on the whole file (flock on POSIX,
  // LockFileEx on Windows), waiting at most `limit` for whoever holds one;
  // it goes when the file is closed. Anyone who may open the file can hold
  // such a lock for as long as they like, so the wait is bounded: past
  // `limit` this fails with kind WouldBlock, lock_held_text(limit).
  std::expected<void, IoError> lock_exclusive(std::chrono::milliseconds limit);

  // Makes this file's content the first `size` bytes of `source` (open for
  // reading), keeping this file itself: its name(s), owner, permissions and
  // attributes. Every block the new content needs is had before the first
  // old byte changes: reserved where the file system can (fallocate), else
  // by filling the old content's holes with the zeros they read as and
  // writing the new bytes past the old end first. Running out of space
  // therefore fails with kind StorageFull, kNoSpaceKeptText, and leaves the
  // old bytes and length, where blocks are overwritten in place. A
  // copy-on-write file system (btrfs, ZFS, XFS for blocks shared with a
  // reflinked copy) needs a new block for each one overwritten, which
  // neither way has: there the disk can run out during the copy. Any such
  // later failure (an I/O error too) leaves the file with new bytes up to
  // where it stopped.
  std::expected<void, IoError> copy_from(File& source, std::uint64_t size);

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

// Status of `path` itself: a symbolic link is reported as one, not followed.
std::optional<FileStat> lstat_path(const std::filesystem::path& path);

// Whether the file `path` names (a link itself, not followed) carries
// extended attributes (POSIX ACLs are stored as such); true when that
// cannot be told, false where the system has none.
bool has_extended_attributes(const std::filesystem::path& path);

// Whether this process may open the existing file `path` for writing; the
// OS's error when it may not ("Permission denied" for a read-only file).
std::expected<void, IoError> check_writable(const std::filesystem::path& path);

// Gives the file `from` the name `to` in one step, replacing whatever `to`
// named (a file, or a link itself, never the link's target). Both must be
// on one file system.
std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// As rename_file, but fails with AlreadyExists when `to` exists (also as a
// dangling link), atomically with the rename.
std::expected<void, IoError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Removes the name `path` (a link itself, not its target).
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Whether `path` names the same file as the open `file` (same device and
// inode). A path that does not exist names no file.
bool is_same_file(const Input& file, const std::filesystem::path& path);

// Whether `path` names the file whose status is `file` (same device and
// inode), for a caller that already holds that status.
bool is_same_file(const FileStat& file, const std::filesystem::path& path);

}  // namespace drm
