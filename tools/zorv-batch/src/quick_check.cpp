#include "zorv/batch/quick_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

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

}  // namespace

std::optional<std::string> recorded_identifier(int dir_fd, const std::string& name,
                                               const drm::FileStat& input,
                                               std::string_view app_id) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat output {};
  char buffer[kMaxRecordSize];
  ssize_t got = -1;
  if (::fstat(fd, &output) == 0 && S_ISREG(output.st_mode)) {
    got = ::fgetxattr(fd, kRecordAttribute, buffer, sizeof buffer);
  }
  ::close(fd);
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
