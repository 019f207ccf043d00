/*
 * Creates a uniquely named directory for a test and deletes it with the object, and offers helpers
 * that write, read and generate file contents. Failures while creating, writing or opening throw,
 * whereas cleanup ignores errors because it runs in a destructor.
 */
#include "temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>

#ifdef _WIN32
#include <cstdio>
#include <random>
#endif

namespace drm::test {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, made only if it does not exist yet.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "zorv-test-%08x", static_cast<unsigned>(random()));
    const auto candidate = std::filesystem::temp_directory_path() / name;
    // Returns false when the directory already exists, which leads to another attempt with a new
    // name; other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
#else
  // mkdtemp overwrites the six X characters in place, so the string must be writable and
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The permissions are widened before the iterator steps on and opens this folder. Symlinks are
    // skipped because permissions would follow them and change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The + 1 gives seed 0 a nonzero state; xorshift would stay at zero forever. Seed 0 starts at x
  // = 1, the shifts make it 0x2001 and then 0x42021, and the first byte is 0x21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

}  // namespace drm::test
