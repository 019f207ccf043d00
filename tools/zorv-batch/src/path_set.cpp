/*
 * Stores paths as the first 16 bytes of their SHA-256 digest in an open-addressed table with
 * linear probing. The text itself is not kept, so two paths sharing those bytes would count as
 * one.
 */
#include "zorv/batch/path_set.hpp"

#include <span>

#include "drm/crypto.hpp"

namespace zorv::batch {

PathHash hash_path(std::string_view path) {
  drm::Sha256 sha;
  sha.update(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  const drm::Digest digest = sha.finish();
  PathHash hash;
  for (int i = 0; i < 8; ++i) {
    hash.high = hash.high << 8 | digest[static_cast<std::size_t>(i)];
    hash.low = hash.low << 8 | digest[static_cast<std::size_t>(8 + i)];
  }
  // 0 marks an empty slot.
  if (hash == PathHash{}) hash.low = 1;
  return hash;
}

std::size_t PathSet::slot_of(const PathHash& hash) const {
  // The table grows by half, so its size is no power of two.
  return static_cast<std::size_t>(hash.high % slots_.size());
}

bool PathSet::contains(const PathHash& hash) const {
  // Before the first insert there are no slots, and slot_of would divide by zero.
  if (slots_.empty()) return false;
  for (std::size_t i = slot_of(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    if (slots_[i] == hash) return true;
    if (slots_[i] == PathHash{}) return false;
  }
}

bool PathSet::insert(const PathHash& hash) {
  // Keeps a quarter of the slots empty, which ends every probe loop. With 64 slots, the 49th hash
  // (196 > 192) grows the table to 96 first.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  for (std::size_t i = slot_of(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    if (slots_[i] == hash) return false;
    if (slots_[i] == PathHash{}) {
      slots_[i] = hash;
      ++size_;
      return true;
    }
  }
}

void PathSet::grow() {
  std::vector<PathHash> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() + old.size() / 2, PathHash{});
  for (const PathHash& hash : old) {
    if (hash == PathHash{}) continue;
    // The slot depends on the table size, so each hash is placed anew.
    std::size_t i = slot_of(hash);
    while (!(slots_[i] == PathHash{})) i = i + 1 == slots_.size() ? 0 : i + 1;
    slots_[i] = hash;
  }
}

}  // namespace zorv::batch
