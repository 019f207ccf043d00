#include "zorv/batch/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <utility>

#include "zorv/batch/entry.hpp"
#include "zorv/interrupt.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;
namespace {

// Linux moves at most this much in one call anyway.
constexpr std::size_t kMaxTransfer = 0x7ffff000;
// Bytes of the output's name kept in the temporary name.
constexpr std::size_t kNameKept = 64;
constexpr int kCreateAttempts = 100;

drm::IoError os_error() { return drm::IoError::from_os(errno); }

drm::IoError not_regular() {
  return drm::IoError::fixed(drm::ErrorKind::InvalidInput, drm::kNotRegularFileText);
}

drm::IoError linked() { return drm::IoError::other(std::string(kLinkedOutputText)); }

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string temporary_name(std::string_view name) {
  std::string kept(name.substr(0, kNameKept));
  while (!kept.empty() && kept.size() < name.size() &&
         (static_cast<unsigned char>(name[kept.size()]) & 0xC0) == 0x80) {
    kept.pop_back();  // no UTF-8 character cut in two
  }
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  std::string tmp = "." + kept + ".";
  for (int i = 0; i < 12; ++i) tmp.push_back(kDigits[pick(generator)]);
  return tmp + ".tmp";
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, drm::IoError> Fd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(os_error());
  return {};
}

std::expected<std::size_t, drm::IoError> FdFile::read(std::span<std::uint8_t> buffer) {
  const std::size_t want = std::min(buffer.size(), kMaxTransfer);
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<std::uint64_t, drm::IoError> FdFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(drm::IoError::from_os(EINVAL));
  }
  const off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return std::unexpected(os_error());
  return static_cast<std::uint64_t>(pos);
}

std::expected<drm::FileStat, drm::IoError> FdFile::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(drm::IoError::from_os(errno));
  drm::FileStat out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  out.type = S_ISREG(st.st_mode) ? drm::FileType::Regular : drm::FileType::Other;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.permissions = static_cast<std::uint32_t>(st.st_mode & 0777);
  return out;
}

std::expected<std::size_t, drm::IoError> FdFile::write(std::span<const std::uint8_t> bytes) {
  const std::size_t want = std::min(bytes.size(), kMaxTransfer);
  for (;;) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<TreeDir, drm::IoError> open_tree(const fs::path& out) {
  const int fd = open_at(AT_FDCWD, out.string(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(os_error());
  return TreeDir{Fd(fd), out};
}

std::expected<TreeDir, drm::IoError> open_steps(const TreeDir& dir,
                                                std::span<const std::string_view> names) {
  TreeDir at{Fd(), dir.path};
  int current = dir.fd.get();
  for (const std::string_view view : names) {
    const std::string name(view);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd = open_at(current, name, kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error());
      }
      fd = open_at(current, name, kFlags);
    }
    if (fd < 0) {
      const int error = errno;
      if (is_link_at(current, name)) return std::unexpected(linked());
      return std::unexpected(drm::IoError::from_os(error));
    }
    at.fd = Fd(fd);
    at.path /= fs::path(name);
    current = fd;
  }
  if (names.empty()) {
    const int fd = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error());
    at.fd = Fd(fd);
  }
  return at;
}

std::expected<std::optional<struct stat>, drm::IoError> stat_at(const TreeDir& dir,
                                                                std::string_view name) {
  struct stat st {};
  if (::fstatat(dir.fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return st;
  }
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(os_error());
}

std::expected<FdFile, drm::IoError> open_regular_at(const TreeDir& dir, std::string_view name) {
  const int fd = open_at(dir.fd.get(), std::string(name),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error());
  FdFile file{Fd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  return file;
}

TreeOutput::TreeOutput(const TreeDir& dir, std::string name, std::string temporary, FdFile file)
    : dir_fd_(dir.fd.get()),
      name_(std::move(name)),
      temporary_(std::move(temporary)),
      registered_(dir.path / fs::path(temporary_)),
      file_(std::move(file)) {}

TreeOutput::TreeOutput(TreeOutput&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      registered_(std::move(other.registered_)),
      file_(std::move(other.file_)),
      done_(std::exchange(other.done_, true)) {}

TreeOutput::~TreeOutput() { discard(); }

std::expected<TreeOutput, drm::IoError> TreeOutput::create(const TreeDir& dir, std::string name,
                                                           std::optional<mode_t> permissions) {
  for (int attempt = 1;; ++attempt) {
    std::string temporary = temporary_name(name);
    // The name is registered before the file exists and forgotten only
    // after it is gone, so a stop signal never leaves it behind.
    SignalsHeld held;
    const fs::path registered = dir.path / fs::path(temporary);
    TemporaryCreation creation(registered);
    if (!creation.allowed()) {
      return std::unexpected(drm::IoError::from_kind(drm::ErrorKind::Interrupted));
    }
    const int fd = open_at(dir.fd.get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error != EEXIST || attempt == kCreateAttempts) {
        return std::unexpected(drm::IoError::from_os(error));
      }
      continue;
    }
    creation.created();
    TreeOutput out(dir, std::move(name), std::move(temporary), FdFile{Fd(fd)});
    if (permissions && ::fchmod(fd, *permissions & 07777) != 0) {
      return std::unexpected(os_error());  // `out` removes the file
    }
    return out;
  }
}

std::expected<void, drm::IoError> TreeOutput::commit() {
  if (done_) return {};
  if (auto closed = file_.close(); !closed) {
    discard();
    return std::unexpected(std::move(closed.error()));
  }
  SignalsHeld held;
  const bool renamed = ::renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) == 0;
  const int error = errno;
  if (!renamed) (void)::unlinkat(dir_fd_, temporary_.c_str(), 0);
  unregister_temporary(registered_);
  done_ = true;
  if (!renamed) return std::unexpected(drm::IoError::from_os(error));
  return {};
}

void TreeOutput::discard() {
  if (done_) return;
  done_ = true;
  (void)file_.close();
  SignalsHeld held;
  (void)::unlinkat(dir_fd_, temporary_.c_str(), 0);
  unregister_temporary(registered_);
}

}  // namespace zorv::batch
