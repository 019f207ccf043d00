// Files on POSIX systems: one file descriptor per File, every failure turned
// into an IoError carrying errno right where the call failed.

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include "drm/file.hpp"

namespace drm {
namespace {

constexpr std::intptr_t kNoHandle = -1;

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Linux transfers at most this much in one read or write call anyway; asking
// for no more keeps the count inside ssize_t everywhere.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

std::expected<int, IoError> open_fd(const std::filesystem::path& path, int flags,
                                    mode_t mode = 0666) {
  // 0666: the umask takes away what the user does not want others to have.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  return fd;
}

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileStat to_file_stat(const struct stat& st) {
  FileStat out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  out.mtime_ns = ns_of(st.st_mtimespec);
  out.ctime_ns = ns_of(st.st_ctimespec);
#else
  out.mtime_ns = ns_of(st.st_mtim);
  out.ctime_ns = ns_of(st.st_ctim);
#endif
  out.type = type_of(st.st_mode);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  out.owner = static_cast<std::uint32_t>(st.st_uid);
  out.group = static_cast<std::uint32_t>(st.st_gid);
  return out;
}

}  // namespace

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::open_read_regular(const std::filesystem::path& path,
                                                     FileStat* status) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a
  // writer; the type is then checked on the open file itself, so nothing can
  // be swapped in between the check and the use.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  File file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::fixed(ErrorKind::InvalidInput, kNotRegularFileText));
  }
  if (status) *status = to_file_stat(st);
  // Reads of a regular file never block anyway; clearing the flag keeps the
  // descriptor as ordinary as open_read's.
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  return file;
}

std::expected<File, IoError> File::create(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::create_new(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::create_new_rw(const std::filesystem::path& path,
                                                 std::uint32_t mode) {
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 0777));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(*fd);
}

std::expected<File, IoError> File::open_write_existing(const std::filesystem::path& path) {
  // Without O_CREAT or O_TRUNC the open changes nothing; O_NONBLOCK keeps a
  // FIFO from holding it, and is cleared again for the writes.
  auto fd = open_fd(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  File file(*fd);
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  return file;
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() {
  // Errors of a close nobody asked for have nobody to go to; callers that
  // care call close() themselves.
  if (handle_ != kNoHandle) ::close(fd_of(handle_));
}

std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buffer) {
  const std::size_t want = buffer.size() < kMaxTransfer ? buffer.size() : kMaxTransfer;
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

std::expected<std::uint64_t, IoError> File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EINVAL));
  }
  const off_t pos = ::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return std::unexpected(IoError::from_os(errno));
  return static_cast<std::uint64_t>(pos);
}

std::expected<FileStat, IoError> File::stat() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::unexpected(IoError::from_os(errno));
  return to_file_stat(st);
}

std::expected<std::size_t, IoError> File::write(std::span<const std::uint8_t> bytes) {
  const std::size_t want = bytes.size() < kMaxTransfer ? bytes.size() : kMaxTransfer;
  for (;;) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

std::expected<void, IoError> File::set_permissions(std::uint32_t permissions) {
  if (::fchmod(fd_of(handle_), static_cast<mode_t>(permissions & 0777)) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  return {};
}

std::expected<void, IoError> File::lock_exclusive(std::chrono::milliseconds limit) {
  // Asked without waiting, again and again until the limit: flock() works
  // on a descriptor open for reading only, so anyone who may read the file
  // could make a blocking request wait for ever.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (long pause_ms = 10;; pause_ms = std::min(pause_ms * 2, 200L)) {
    if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::from_os(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError::fixed(ErrorKind::WouldBlock, lock_held_text(limit)));
    }
    const struct timespec pause {0, pause_ms * 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

namespace {

// Copies bytes [begin, end) of `from` to the same offsets of `to`.
std::expected<void, IoError> copy_range(int from, int to, off_t begin, off_t end) {
  off_t done = begin;
#if defined(__linux__)
  // In the kernel, and shared blocks where the file system can.
  while (done < end) {
    off_t in_at = done;
    off_t out_at = done;
    const ssize_t n =
        ::copy_file_range(from, &in_at, to, &out_at, static_cast<std::size_t>(end - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(IoError::from_os(errno));
    }
    break;  // not between these two files: copy through a buffer
  }
#endif
  std::uint8_t buffer[65536];
  while (done < end) {
    const auto want =
        static_cast<std::size_t>(std::min<off_t>(end - done, static_cast<off_t>(sizeof buffer)));
    const ssize_t n = ::pread(from, buffer, want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_os(errno));
    if (n == 0) return std::unexpected(IoError::write_zero());
    for (ssize_t put = 0; put < n;) {
      const ssize_t m = ::pwrite(to, buffer + put, static_cast<std::size_t>(n - put), done + put);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return std::unexpected(IoError::from_os(errno));
      if (m == 0) return std::unexpected(IoError::write_zero());
      put += m;
    }
    done += n;
  }
  return {};
}

// Gives every hole in bytes [0, end) of `fd` real blocks of the zeros it
// reads as: the content stays, and later writes there need no new blocks.
std::expected<void, IoError> fill_holes(int fd, off_t end) {
#if defined(SEEK_HOLE) && defined(SEEK_DATA)
  static const std::uint8_t zeros[65536] = {};
  off_t at = 0;
  while (at < end) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    // A file system that cannot tell reports no hole before the end.
    if (hole < 0 || hole >= end) return {};
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // ENXIO: a hole up to the end
    for (off_t put = hole; put < data;) {
      const auto want =
          static_cast<std::size_t>(std::min<off_t>(data - put, static_cast<off_t>(sizeof zeros)));
      const ssize_t m = ::pwrite(fd, zeros, want, put);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return std::unexpected(IoError::from_os(errno));
      if (m == 0) return std::unexpected(IoError::write_zero());
      put += m;
    }
    at = data;
  }
#else
  (void)fd;
  (void)end;
#endif
  return {};
}

IoError no_space_or(IoError error) {
  if (error.os_code() == ENOSPC || error.os_code() == EDQUOT) {
    return IoError::fixed(ErrorKind::StorageFull, kNoSpaceKeptText);
  }
  return error;
}

}  // namespace

std::expected<void, IoError> File::copy_from(File& source, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EFBIG));
  }
  const int to = fd_of(handle_);
  const int from = fd_of(source.handle_);
  const auto length = static_cast<off_t>(size);
  struct stat st {};
  if (::fstat(to, &st) != 0) return std::unexpected(IoError::from_os(errno));
  const off_t old_length = st.st_size;

  bool reserved = length == 0;
#if defined(__linux__)
  // Reserving the blocks (the file's length stays) makes a full disk fail
  // here, while every byte is still the old one.
  if (!reserved) {
    if (::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, length) == 0) {
      reserved = true;
    } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return std::unexpected(no_space_or(IoError::from_os(errno)));
    }
  }
#endif
  if (reserved) {
    if (::ftruncate(to, length) != 0) return std::unexpected(IoError::from_os(errno));
    return copy_range(from, to, 0, length);
  }

  // No reservation here (ext2, many FUSE and network file systems): the
  // blocks are had by writing. Holes in the part to be overwritten get
  // their zeros first, and the bytes past the old end are written next:
  // a full disk fails either step with the old bytes unchanged (the length
  // is set back). From then on every write lands on a block the file has.
  const off_t head = std::min(length, old_length);
  if (auto filled = fill_holes(to, head); !filled) {
    return std::unexpected(no_space_or(std::move(filled.error())));
  }
  if (length > old_length) {
    if (auto tail = copy_range(from, to, old_length, length); !tail) {
      (void)::ftruncate(to, old_length);
      return std::unexpected(no_space_or(std::move(tail.error())));
    }
  }
  if (auto copied = copy_range(from, to, 0, head); !copied) return copied;
  if (length < old_length && ::ftruncate(to, length) != 0) {
    return std::unexpected(IoError::from_os(errno));
  }
  return {};
}

std::expected<void, IoError> File::close() {
  if (handle_ == kNoHandle) return {};
  // The descriptor is gone after close() whatever it reports (also on EINTR
  // on Linux), so it is never closed a second time.
  const int fd = fd_of(std::exchange(handle_, kNoHandle));
  if (::close(fd) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_file_stat(st);
}

std::optional<FileStat> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return to_file_stat(st);
}

bool has_extended_attributes(const std::filesystem::path& path) {
#if defined(__linux__)
  const ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
#elif defined(__APPLE__)
  const ssize_t n = ::listxattr(path.c_str(), nullptr, 0, XATTR_NOFOLLOW);
#else
  const ssize_t n = 0;
#endif
  if (n >= 0) return n > 0;
  // A file system without extended attributes has none to lose.
  return errno != ENOTSUP && errno != ENOSYS;
}

std::expected<void, IoError> check_writable(const std::filesystem::path& path) {
  // Opening for writing without O_TRUNC or O_CREAT changes nothing; it asks
  // exactly the question a later in-place open would, root's rights included.
  auto fd = open_fd(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  ::close(*fd);
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<void, IoError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_os(errno));
  // A file system without RENAME_NOREPLACE: fall through to link and unlink.
#endif
  // link() never replaces an existing name, so it is the atomic check; the
  // temporary name is dropped afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  ::unlink(from.c_str());
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

bool is_same_file(const Input& file, const std::filesystem::path& path) {
  const auto open = file.stat();
  return open && is_same_file(*open, path);
}

bool is_same_file(const FileStat& file, const std::filesystem::path& path) {
  const auto named = stat_path(path);
  return named && file.device == named->device && file.inode == named->inode;
}

}  // namespace drm
