// What file.hpp declares for every platform alike; the OS calls are in
// file_posix.cpp and file_win32.cpp.
#include "drm/file.hpp"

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

}  // namespace drm
