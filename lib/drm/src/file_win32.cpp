// Files on Windows: one HANDLE per File through the wide-character API, every
// failure turned into an IoError carrying GetLastError() where it happened.
//
// Device and inode become the volume serial number and the file index, which
// is what identifies a file on NTFS and ReFS (whatever its links or case).

#include <chrono>
#include <limits>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "drm/file.hpp"

namespace drm {
namespace {

constexpr std::intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

// One ReadFile/WriteFile call moves at most a DWORD's worth of bytes.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

std::expected<std::intptr_t, IoError> open_handle(const std::filesystem::path& path, DWORD access,
                                                  DWORD disposition) {
  // Others may read, write and delete meanwhile, as on POSIX.
  const HANDLE h = ::CreateFileW(path.c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return reinterpret_cast<std::intptr_t>(h);
}

std::expected<FileStat, IoError> stat_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
  FileStat out;
  // ChangeTime is NTFS's counterpart of ctime: moved by every write and
  // attribute change. The read-only attribute stands for the write bits.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    out.ctime_ns = static_cast<std::int64_t>(basic.ChangeTime.QuadPart) * 100;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.type = FileType::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.type = FileType::Directory;
  } else if (::GetFileType(h) != FILE_TYPE_DISK) {
    out.type = FileType::Other;
  }
  out.links = info.nNumberOfLinks;
  out.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  // 100 ns ticks since 1601, counted from 1970 as on POSIX (nanoseconds
  // since 1601 would not fit).
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  out.mtime_ns = (static_cast<std::int64_t>(ticks) - kTicksTo1970) * 100;
  return out;
}

}  // namespace

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(std::move(h.error()));
  return File(*h);
}

std::expected<File, IoError> File::open_read_regular(const std::filesystem::path& path,
                                                     FileStat* status) {
  // Opening a named pipe or a device does not block here; the type is
  // checked on the open handle.
  auto file = open_read(path);
  if (!file) return file;
  const auto st = file->stat();
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::Regular) {
    return std::unexpected(IoError::fixed(ErrorKind::InvalidInput, kNotRegularFileText));
  }
  if (status) *status = *st;
  return file;
}

std::expected<File, IoError> File::create(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return std::unexpected(std::move(h.error()));
  return File(*h);
}

std::expected<File, IoError> File::create_new(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, CREATE_NEW);
  if (!h) return std::unexpected(std::move(h.error()));
  return File(*h);
}

std::expected<File, IoError> File::create_new_rw(const std::filesystem::path& path,
                                                 std::uint32_t /*mode*/) {
  // The new file inherits its folder's access list, as on POSIX the umask
  // decides; Windows has no mode bits to give.
  auto h = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (!h) return std::unexpected(std::move(h.error()));
  return File(*h);
}

std::expected<File, IoError> File::open_write_existing(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return std::unexpected(std::move(h.error()));
  return File(*h);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) ::CloseHandle(handle_of(handle_));
}

std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buffer) {
  const DWORD want = static_cast<DWORD>(buffer.size() < kMaxTransfer ? buffer.size() : kMaxTransfer);
  DWORD got = 0;
  if (!::ReadFile(handle_of(handle_), buffer.data(), want, &got, nullptr)) {
    // A pipe whose writer is gone is at its end, not broken.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(last_error());
  }
  return got;
}

std::expected<std::uint64_t, IoError> File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::unexpected(IoError::from_os(ERROR_NEGATIVE_SEEK));
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  LARGE_INTEGER now{};
  if (!::SetFilePointerEx(handle_of(handle_), to, &now, FILE_BEGIN)) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(now.QuadPart);
}

std::expected<FileStat, IoError> File::stat() const { return stat_handle(handle_of(handle_)); }

std::expected<std::size_t, IoError> File::write(std::span<const std::uint8_t> bytes) {
  const DWORD want = static_cast<DWORD>(bytes.size() < kMaxTransfer ? bytes.size() : kMaxTransfer);
  DWORD put = 0;
  if (!::WriteFile(handle_of(handle_), bytes.data(), want, &put, nullptr)) {
    return std::unexpected(last_error());
  }
  return put;
}

std::expected<void, IoError> File::set_permissions(std::uint32_t permissions) {
  // Windows has only the read-only attribute: set it when no write bit is.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle_of(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_error());
  }
  if ((permissions & 0222) == 0) {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(handle_of(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> File::lock_exclusive(std::chrono::milliseconds limit) {
  // Asked without waiting, again and again until the limit: a blocking
  // LockFileEx could wait for ever on whoever holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (DWORD pause = 10;; pause = pause < 200 ? pause * 2 : 200) {
    OVERLAPPED at{};
    if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &at)) {
      return {};
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::unexpected(last_error());
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError::fixed(ErrorKind::WouldBlock, lock_held_text(limit)));
    }
    ::Sleep(pause);
  }
}

std::expected<void, IoError> File::copy_from(File& source, std::uint64_t size) {
  const HANDLE to = handle_of(handle_);
  const HANDLE from = handle_of(source.handle_);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  LARGE_INTEGER start{};
  // Setting the end allocates the new length's clusters at once (NTFS), so
  // a full disk fails here, while the old bytes are all still there.
  if (!::SetFilePointerEx(to, end, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  if (!::SetEndOfFile(to)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
      return std::unexpected(IoError::fixed(ErrorKind::StorageFull, kNoSpaceKeptText));
    }
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  if (!::SetFilePointerEx(to, start, nullptr, FILE_BEGIN) ||
      !::SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) {
    return std::unexpected(last_error());
  }
  static constexpr DWORD kBuffer = 65536;
  std::uint8_t buffer[kBuffer];
  std::uint64_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(size - done < kBuffer ? size - done : kBuffer);
    DWORD got = 0;
    if (!::ReadFile(from, buffer, want, &got, nullptr)) return std::unexpected(last_error());
    if (got == 0) return std::unexpected(IoError::write_zero());
    for (DWORD put = 0; put < got;) {
      DWORD n = 0;
      if (!::WriteFile(to, buffer + put, got - put, &n, nullptr)) {
        return std::unexpected(last_error());
      }
      if (n == 0) return std::unexpected(IoError::write_zero());
      put += n;
    }
    done += got;
  }
  return {};
}

std::expected<void, IoError> File::close() {
  if (handle_ == kNoHandle) return {};
  const HANDLE h = handle_of(std::exchange(handle_, kNoHandle));
  if (!::CloseHandle(h)) return std::unexpected(last_error());
  return {};
}

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  // No access rights are needed to read the attributes; backup semantics let
  // a directory be opened too. Reparse points (links) are followed.
  const HANDLE h = ::CreateFileW(path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto out = stat_handle(h);
  ::CloseHandle(h);
  if (!out) return std::nullopt;
  return *out;
}

std::optional<FileStat> lstat_path(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.
  const HANDLE h = ::CreateFileW(path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto out = stat_handle(h);
  ::CloseHandle(h);
  if (!out) return std::nullopt;
  return *out;
}

bool has_extended_attributes(const std::filesystem::path&) {
  // The owner and access list stay with the file when it is written in
  // place; a replaced file takes its folder's.
  return false;
}

std::expected<void, IoError> check_writable(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return std::unexpected(std::move(h.error()));
  ::CloseHandle(handle_of(*h));
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING replaces a file or a link itself. Unlike
  // POSIX it fails while another process has `to` open without
  // FILE_SHARE_DELETE.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return std::unexpected(last_error());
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
