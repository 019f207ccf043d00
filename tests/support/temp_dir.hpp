// A temporary directory that removes itself, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drm::test {

// Owns one directory from construction to destruction, so paths obtained from it are only useful
// while the object lives.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  // Two copies would both delete the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces an existing file; parent folders are not created.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);
// An empty file gives an empty vector, a file that cannot be opened throws.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace drm::test
