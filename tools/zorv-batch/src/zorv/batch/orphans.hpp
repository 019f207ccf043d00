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
// outside --out is ever looked at or removed. It is also how run removes
// the temporary files of writers that died (leftovers), once its entries
// are through: only then is every entry's output known, and an entry's
// output named like a temporary file never taken for one.
//
// find_orphans runs on one thread, once the workers are done; it only
// reads `out` and `selection`, which other threads may read meanwhile.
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
  // A temporary file of a writer that died, removed (WalkMode::Remove and
  // Leftovers): counted apart from the orphans.
  bool leftover = false;
  std::string error;  // why it could not be removed (remove) or looked at
};

struct OrphanTotals {
  std::uint64_t found = 0;    // leftovers removed not included
  std::uint64_t deleted = 0;  // likewise
  std::uint64_t leftovers = 0;
  std::uint64_t folders_removed = 0;
  bool complete = true;  // every folder could be read
};

enum class WalkMode {
  // status, verify: each orphan is handed over, nothing is removed. A
  // temporary file whose writer cannot be told alive or gone (it cannot be
  // opened) is an orphan with `error`.
  Tell,
  // run --delete: each orphan is removed first, then every folder left
  // empty by the removals; an abandoned temporary file is a leftover.
  Remove,
  // run: only the abandoned temporary files are removed and handed over,
  // as leftovers; nothing else is (a temporary file that cannot be told or
  // removed, a folder that cannot be read), and no folder is removed.
  Leftovers,
};

// Walks the open --out and hands each orphan of the shard `shard` of
// `selection` (which must hold every entry of the manifest) to `sink` as
// it is met, as `mode` says. A temporary file of ours whose writer is
// alive (its lock held) is no orphan and is never removed; the output of
// an entry is neither, whatever its name (Selection::temporary_named). A
// folder that cannot be read is an Orphan with `error` and a relative path
// ending in "/", and makes the totals incomplete.
OrphanTotals find_orphans(const TreeDir& out, const Selection& selection, const Shard& shard,
                          WalkMode mode, const std::function<void(const Orphan&)>& sink);

}  // namespace zorv::batch
