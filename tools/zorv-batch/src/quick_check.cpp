#include "zorv/batch/quick_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <span>

namespace zorv::batch {
namespace {

constexpr std::string_view kVersion = "1";
// Far more than a record needs; a larger attribute is not ours.
constexpr std::size_t kMaxRecordSize = 1024;

std::atomic<int> unsupported{0};  // 0: not met, 1: met, 2: said

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// "1 <input size> <inode> <mtime> <ctime> <output size> <inode> <mtime>
// <identifier> <application id>"; the application id last, as it may hold
// spaces.
std::string record_text(const drm::FileStat& input, const struct stat& output,
                        std::string_view app_id, std::string_view identifier) {
  // Built with to_chars: a re-run makes one for every entry it skips.
  char text[kMaxRecordSize];
  char* at = text;
  char* const end = text + sizeof text;
  const auto put = [&](std::string_view part) {
    const std::size_t n = std::min(part.size(), static_cast<std::size_t>(end - at));
    at = std::copy_n(part.data(), n, at);
  };
  const auto number = [&](auto value) {
    put(" ");
    at = std::to_chars(at, end, value).ptr;  // 20 digits at most, always room
  };
  put(kVersion);
  number(input.size);
  number(input.inode);
  number(input.mtime_ns);
  number(input.ctime_ns);
  number(static_cast<std::uint64_t>(output.st_size));
  number(static_cast<std::uint64_t>(output.st_ino));
  number(nanoseconds(output.st_mtim));
  put(" ");
  std::string record(text, at);
  record.append(identifier);
  record.push_back(' ');
  record.append(app_id);
  return record;
}

// The status of the output `name` in `dir_fd` and its record, through a
// descriptor: open (never following a link, never waiting on a FIFO),
// fstat, fgetxattr, close. The record's length, or -1 when there is none
// or the output is not a regular file.
ssize_t record_through_descriptor(int dir_fd, const std::string& name, struct stat& output,
                                  std::span<char> buffer) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = -1;
  if (::fstat(fd, &output) == 0 && S_ISREG(output.st_mode)) {
    got = ::fgetxattr(fd, kRecordAttribute, buffer.data(), buffer.size());
  }
  ::close(fd);
  return got;
}

// Cleared once the kernel refuses getxattrat: too old (ENOSYS), or a
// filter that refuses calls it does not know (EPERM, which the call itself
// does not give for a regular file's user attribute).
std::atomic<bool> by_name{true};

// The same as record_through_descriptor by name: fstatat and getxattrat,
// two calls instead of four, which a re-run makes for every entry it
// skips. Nothing where getxattrat is not there. The status and the record
// come from two lookups of the name: a file put in its place between them
// passes only with a record naming the file first seen (inode, size,
// modification time), as a copy of that output made with its attributes
// would, and whoever can put files in the tree can write any record anyway.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__riscv))
std::optional<ssize_t> record_by_name(int dir_fd, const std::string& name, struct stat& output,
                                      std::span<char> buffer) {
  // getxattrat(2), from Linux 6.13, which the C library does not wrap yet;
  // its number is the one of the table these architectures share.
  constexpr long kGetxattrat = 464;
  struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
  };
  if (!by_name.load(std::memory_order_relaxed)) return std::nullopt;
  if (::fstatat(dir_fd, name.c_str(), &output, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(output.st_mode)) {
    return -1;
  }
  XattrArgs args{reinterpret_cast<std::uintptr_t>(buffer.data()),
                 static_cast<std::uint32_t>(buffer.size()), 0};
  const long got = ::syscall(kGetxattrat, dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                             kRecordAttribute, &args, sizeof args);
  if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<ssize_t>(got);
  by_name.store(false, std::memory_order_relaxed);
  return std::nullopt;
}
#else
std::optional<ssize_t> record_by_name(int, const std::string&, struct stat&, std::span<char>) {
  return std::nullopt;
}
#endif

}  // namespace

void read_records_by_name(bool allowed) { by_name.store(allowed, std::memory_order_relaxed); }

std::optional<std::string> recorded_identifier(int dir_fd, const std::string& name,
                                               const drm::FileStat& input,
                                               std::string_view app_id) {
  struct stat output {};
  char buffer[kMaxRecordSize];
  const std::span<char> room(buffer);
  const auto named = record_by_name(dir_fd, name, output, room);
  const ssize_t got = named ? *named : record_through_descriptor(dir_fd, name, output, room);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  // The record as it would be written now, up to the identifier, which is
  // taken from the record.
  const std::string expected = record_text(input, output, app_id, "");
  const std::string_view head = std::string_view(expected).substr(0, expected.find("  "));
  if (!text.starts_with(head) || text.size() <= head.size() + 1 || text[head.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(head.size() + 1);
  const std::size_t space = rest.find(' ');
  if (space == 0 || space == std::string_view::npos || rest.substr(space + 1) != app_id) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, space));
}

RecordKept keep_record(int fd, const drm::FileStat& input, std::string_view app_id,
                       std::string_view identifier) {
  struct stat output {};
  if (::fstat(fd, &output) != 0) return RecordKept::No;
  const std::string text = record_text(input, output, app_id, identifier);
  if (text.size() > kMaxRecordSize) return RecordKept::No;
  if (::fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0) == 0) return RecordKept::Yes;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) {
    int none = 0;
    unsupported.compare_exchange_strong(none, 1);
    return RecordKept::Unsupported;
  }
  return RecordKept::No;
}

bool take_unsupported_note() {
  int met = 1;
  return unsupported.compare_exchange_strong(met, 2);
}

}  // namespace zorv::batch
