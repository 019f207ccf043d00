// The manifest of a batch: which entries there are, which of them this
// process takes, and where each one's input and output lie.
//
// An entry is a path relative to the input root, exactly as the manifest
// writes it. Its output is the same relative path under the output
// directory, so the tree is mirrored and no two distinct entries share an
// output. Entries that could leave either directory (absolute paths, ".."
// components) are refused here, before any file is touched.
//
// Sharding: N processes that read the same manifest split it without talking
// to one another. Each entry belongs to the shard its path hashes to, so the
// split depends on the path alone: not on the entry's position, not on the
// other entries. Re-ordering the manifest or adding entries moves no existing
// entry to another shard, and a re-run of shard I after a partial failure
// sees the same entries as the first run.
//
// Plain functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/batch/path_set.hpp"

namespace zorv::batch {

// The entries of a manifest's text: separated by `separator` ('\n', or '\0'
// for NUL-separated lists), taken exactly as written (no trimming), empty
// entries dropped.
std::vector<std::string> split_manifest(std::string_view text, char separator);

// The text an entry is refused with when it is absolute or has a ".."
// component.
inline constexpr std::string_view kEscapingEntryText =
    "path must be relative and must not contain \"..\"";
// The text an entry is refused with when it names the root directory itself.
inline constexpr std::string_view kEmptyEntryText = "path names no file";

// The relative path an entry names: its components joined with "/", with
// repeated separators and "." components dropped ("./a//b/" gives "a/b").
// Fails with one of the texts above.
std::expected<std::string, std::string> relative_path(std::string_view entry);

// 64-bit FNV-1a of the bytes. Part of the manifest's contract: every task of
// an array must agree on it, whatever version each runs, so it never changes.
std::uint64_t fnv1a_64(std::string_view bytes);

struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

// "I/N" with 0 <= I < N, both decimal; nothing for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// The shard (0 .. count-1) an entry belongs to. An entry that names a valid
// relative path is hashed in its normal form, so "a/b" and "./a//b" go to
// the same shard; any other entry by its text, so exactly one shard reports
// it.
std::uint64_t shard_of(std::string_view entry, std::uint64_t count);

// The entries of `manifest` that belong to `shard`, in manifest order, with
// repeats dropped and counted: two spellings of one relative path ("a/b",
// "./a//b") would write the same output, so only the first is kept.
// `outputs` holds the relative path of every valid entry, so that a walk
// of --out can tell the outputs of the manifest from anything else.
// `temporary_named` holds those of the entries of every shard whose file
// name has the form of a temporary file's (zorv::is_temporary_name): such
// an output is an output like any other, never a leftover of a writer, in
// whichever shard's walk meets it. There are normally none.
struct Selection {
  std::vector<std::string> entries;
  std::uint64_t duplicates = 0;
  PathSet outputs;
  PathSet temporary_named;
};
Selection select_shard(const std::vector<std::string>& manifest, const Shard& shard);

// The same selection made one entry at a time, as a manifest is read.
class ShardSelector {
 public:
  explicit ShardSelector(const Shard& shard) : shard_(shard) {}
  // Empty entries are dropped, as split_manifest drops them.
  void add(std::string entry);
  // Whether `entry` is the shard's and no repeat, counting it as add does
  // but keeping only its path's hash: for a manifest read as it is worked
  // through. Every entry of the manifest, whatever its shard, goes
  // through here (Selection::temporary_named).
  bool admit(const std::string& entry);
  Selection take() { return std::move(selection_); }
  // The repeats dropped so far.
  std::uint64_t duplicates() const { return selection_.duplicates; }

 private:
  Shard shard_;
  Selection selection_;
  PathSet refused_;  // the text of the entries that name no valid path
};

}  // namespace zorv::batch
