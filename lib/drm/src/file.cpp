// What file.hpp declares for every platform alike; the OS calls are in
// file_posix.cpp and file_win32.cpp.
#include "drm/file.hpp"

#include <string>
#include <utility>

namespace drm {

std::expected<void, IoError> write_all(Output& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(*n < bytes.size() ? *n : bytes.size());
  }
  return {};
}

std::string lock_held_text(std::chrono::milliseconds waited) {
#ifdef _WIN32
  constexpr const char* kLock = "LockFileEx";
#else
  constexpr const char* kLock = "flock";
#endif
  const auto ms = waited.count();
  const std::string wait =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return std::string("the file is locked by another process (") + kLock +
         "); gave up after waiting " + wait;
}

}  // namespace drm
