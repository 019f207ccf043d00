// The status subcommand: what `run` would do with each entry of a shard,
// and what --out holds that no entry of it accounts for, with no key
// request and nothing written but the report.
//
// status_entry runs on the worker threads at once: they share only `out`
// and `root`, which it reads and never changes, and each passes a buffer
// of its own. run_status is one call at a time per process, as run is.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "drm/key.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/run.hpp"
#include "zorv/batch/tree.hpp"
#include "zorv/progress.hpp"

namespace zorv::batch {

// New (no output), Changed (an output that is not the up-to-date protected
// form of the input: another content, damaged, a link, not a regular
// file), UpToDate, Missing (no input) or Failed (a refused entry, an
// unreadable input). Reads the input only when `checksum` or when the
// output's record does not match. `reached` is told the bytes hashed so
// far (the one pass counts whole); `folders` as for process_entry.
EntryResult status_entry(std::string_view app_id, const std::filesystem::path& root,
                         const TreeDir& out, std::string_view entry, bool checksum,
                         std::span<std::uint8_t> buffer, const drm::ProgressFn& reached = {},
                         FolderCache* folders = nullptr);

// "3 up-to-date, 1 changed, 2 new, 0 failed, 0 missing in 0.1 s", without
// "zorv-batch: " and line end.
std::string status_closing_text(const Counts& counts, double seconds);

// The status subcommand. Returns 0 only when every entry is up to date and
// the shard has no orphan.
int run_status(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
               const zorv::Console& console);

}  // namespace zorv::batch
