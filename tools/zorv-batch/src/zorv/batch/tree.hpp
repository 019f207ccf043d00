// The output tree reached through directory handles. Every folder below
// --out is opened relative to the one above it without following a link,
// and every file in it (the up-to-date check, the temporary file, the
// rename) is named relative to its folder's handle. A folder swapped for a
// link while an entry is under way therefore makes that entry fail instead
// of sending its output wherever the link points.
//
// --out itself is the caller's choice and may be a link. POSIX only, as
// zorv-batch is. One TreeDir per thread; move-only.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drm/error.hpp"
#include "drm/file.hpp"
#include "zorv/output_file.hpp"

namespace zorv::batch {

using zorv::Fd;

// A folder of the output tree and the path it was reached by (for the
// stop-signal register, which removes by name).
struct TreeDir {
  Fd fd;
  std::filesystem::path path;
};

// Opens --out itself (a link is followed: the caller named it). A run opens
// it once and reaches every entry from that handle, so that a parent of
// --out swapped for a link meanwhile cannot send outputs elsewhere.
std::expected<TreeDir, drm::IoError> open_tree(const std::filesystem::path& out);

// Opens the folder `names` below `dir`, one step at a time with
// O_NOFOLLOW | O_DIRECTORY, creating the steps that are missing unless
// `create` is false. A step that is a symbolic link fails with
// kLinkedOutputText.
std::expected<TreeDir, drm::IoError> open_steps(const TreeDir& dir,
                                                std::span<const std::string_view> names,
                                                bool create = true);

// The folder of the entries a worker looked at last, kept open so that the
// next entry in the same folder costs no lookup (a manifest usually lists
// a folder's files together). What is kept was reached by open_steps from
// the top's handle, so it lies where no link below the top could send it.
// A folder swapped for a link after it was kept is not seen: the handle
// still names the folder it opened. Reads may take that; an entry that
// writes opens its folder afresh once its input is open (process_entry),
// so that such a swap fails it. One cache per worker, used with one top;
// not thread-safe.
class FolderCache {
 public:
  // The folder `names` below `top` as open_steps(top, names, create) gives
  // it, the one kept when it is that folder of that top; what is opened is
  // kept in its place, a failure keeps nothing. Valid until the next call.
  std::expected<const TreeDir*, drm::IoError> open(const TreeDir& top,
                                                   std::span<const std::string_view> names,
                                                   bool create);

 private:
  const TreeDir* top_ = nullptr;
  std::string names_;  // the folder's components joined by '/'
  TreeDir dir_;
};

// What `name` in `dir` is, a link not followed; nothing when it is absent.
std::expected<std::optional<struct stat>, drm::IoError> stat_at(const TreeDir& dir,
                                                                std::string_view name);

// Opens the regular file `name` in `dir` for reading, never following a
// link and never waiting in the open (a FIFO); anything else fails with
// drm::kNotRegularFileText.
std::expected<drm::File, drm::IoError> open_regular_at(const TreeDir& dir, std::string_view name);

}  // namespace zorv::batch
