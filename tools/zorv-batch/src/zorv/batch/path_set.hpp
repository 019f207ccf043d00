// A set of relative paths held as 128-bit hashes: what a shard must
// remember about each of its entries (is this path a repeat, is this file
// under --out the output of an entry) in 16 bytes a path, whatever the
// paths' length. Open addressing in one flat array kept between half and
// three quarters full, grown by half: 22 to 32 bytes a path, and 54 for a
// moment while it grows.
//
// Values only; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv::batch {

struct PathHash {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const PathHash&, const PathHash&) = default;
};

// The first 128 bits of SHA-256 over the bytes: no two paths of a real
// catalogue share it.
PathHash hash_path(std::string_view path);

class PathSet {
 public:
  // False when `hash` was there already.
  bool insert(const PathHash& hash);
  bool contains(const PathHash& hash) const;
  std::size_t size() const { return size_; }

 private:
  void grow();
  std::size_t slot_of(const PathHash& hash) const;

  // An empty slot holds the hash 0 (hash_path never gives it).
  std::vector<PathHash> slots_;
  std::size_t size_ = 0;
};

}  // namespace zorv::batch
