/*
 * Reaches files in the output tree one folder at a time from an open directory handle, so that no
 * symbolic link below the top is followed. open_steps walks down from the handle open_tree gives,
 * FolderCache remembers the last folder reached, and stat_at and open_regular_at then look up a
 * single name inside it.
 */
#include "zorv/batch/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zorv/batch/entry.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

std::expected<TreeDir, drm::IoError> open_tree(const fs::path& out) {
  // The top itself may be a link, as O_NOFOLLOW is absent here; the steps below it refuse links.
  const int fd = open_at(AT_FDCWD, out.string(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(os_error());
  return TreeDir{Fd(fd), out};
}

std::expected<TreeDir, drm::IoError> open_steps(const TreeDir& dir,
                                                std::span<const std::string_view> names,
                                                bool create) {
  TreeDir at{Fd(), dir.path};
  int current = dir.fd.get();
  for (const std::string_view view : names) {
    const std::string name(view);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd = open_at(current, name, kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another worker or process may have made the folder since the first
      // open. The second open still refuses a link or a file found there.
      if (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(os_error());
      }
      fd = open_at(current, name, kFlags);
    }
    if (fd < 0) {
      // is_link_at makes a system call that can overwrite errno, so the open's error is kept
      // first. The link is looked for because the open's error alone need not tell it from a plain
      // file.
      const int error = errno;
      if (is_link_at(current, name)) return std::unexpected(linked());
      return std::unexpected(drm::IoError::from_os(error));
    }
    // This lets go of the previous step's handle, so it has to come after the open that was
    // relative to it.
    at.fd = Fd(fd);
    at.path /= fs::path(name);
    current = fd;
  }
  // A file directly under the top has no folders to step through; the result gets a duplicate, so
  // that closing it leaves the caller's handle open.
  if (names.empty()) {
    const int fd = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error());
    at.fd = Fd(fd);
  }
  return at;
}

std::expected<const TreeDir*, drm::IoError> FolderCache::open(
    const TreeDir& top, std::span<const std::string_view> names, bool create) {
  std::string key;
  for (const std::string_view name : names) {
    if (!key.empty()) key.push_back('/');
    key.append(name);
  }
  if (top_ == &top && dir_.fd && key == names_) return &dir_;
  // Emptied before the attempt, so a failed open leaves no old folder to be found under a key. A
  // pointer returned earlier sees this change too.
  top_ = nullptr;
  dir_ = TreeDir{};
  auto opened = open_steps(top, names, create);
  if (!opened) return std::unexpected(std::move(opened.error()));
  dir_ = std::move(*opened);
  names_ = std::move(key);
  top_ = &top;
  return &dir_;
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

std::expected<drm::File, drm::IoError> open_regular_at(const TreeDir& dir,
                                                      std::string_view name) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is then checked
  // on the descriptor, so it is that of the very file to be read.
  const int fd = open_at(dir.fd.get(), std::string(name),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error());
  auto file = drm::File::adopt_descriptor(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  return file;
}

}  // namespace zorv::batch
