// The orphans of a shard: whatever stands under --out, a file, a link, a
// leftover temporary file or anything else but a folder, whose relative
// path belongs to the shard (it hashes to the shard as an entry would) and
// that is the output of no entry of the manifest. N shards together find
// each orphan exactly once. A temporary file belongs where the output it
// stands for belongs, so a shard never takes another shard's file in
// progress for its own.
//
// The walk goes down from --out through folder handles, never following a
// link, and removes by name relative to the folder's handle: nothing
// outside --out is ever looked at or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "zorv/batch/manifest.hpp"
#include "zorv/batch/path_set.hpp"
#include "zorv/batch/tree.hpp"

namespace zorv::batch {

struct Orphan {
  std::string path;  // relative to --out, "/" between the names
  bool temporary = false;
  bool deleted = false;
  std::string error;  // why it could not be removed (remove) or looked at
};

struct OrphanTotals {
  std::uint64_t found = 0;
  std::uint64_t deleted = 0;
  std::uint64_t folders_removed = 0;
  bool complete = true;  // every folder could be read
};

// Walks the open --out and hands each orphan of `shard` to `sink` as it is
// met; with `remove`, removes it first, then every folder left empty by the
// removals. A temporary file of ours whose writer is alive (its lock held)
// is no orphan and is never removed; one whose writer cannot be told alive
// or gone (it cannot be opened) is an orphan with `error`. A folder that
// cannot be read is an Orphan with `error` and a relative path ending in
// "/", and makes the totals incomplete.
OrphanTotals find_orphans(const TreeDir& out, const PathSet& outputs, const Shard& shard,
                          bool remove, const std::function<void(const Orphan&)>& sink);

}  // namespace zorv::batch
