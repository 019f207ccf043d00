// The per-file step of packaging, shared by zorv-pkg and zorv-batch: open
// the input, create the output, run the packaging pipeline over the two,
// close both. The output is either complete or not there
// (zorv/output_file.hpp).
//
// Calls share nothing but the packager, which is only read while
// packaging, so calls on different files may run on different threads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "drm/error.hpp"
#include "drm/file.hpp"
#include "drm/packager.hpp"

namespace zorv {

// Packages the file `input` into `output` through `packager`.
// - If the input cannot be opened, or is not a regular file (kind
//   InvalidInput, "not a regular file"), nothing is created.
// - If `output` names the input file itself (any spelling: "./a", "..",
//   a symbolic or hard link), the file fails with "output path is the input
//   file" before anything is created; that is checked again before the
//   output takes its name.
// - Otherwise the pipeline writes into a hidden temporary file beside the
//   output (beside a link's target), which replaces the output only once
//   complete and closed; a failed file leaves no new file behind and an
//   existing output untouched. An existing output that is no regular file
//   is written in place instead; one whose links, owner, group or extended
//   attributes a rename would lose gets the finished bytes copied in.
// - The output is closed before the input, and an error from closing it
//   fails the file: the data may not have reached the disk.
// Returns the pipeline's IoError, or the OS's for opening and closing.
std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress = {});

// The two files of a packaged file, for a caller that keeps track of them
// without asking the file system again: the input's status as it was
// opened, and the written output's status when it is a regular file (its
// device and inode; it is the file that now has the output's name, or its
// link target's). Either is left empty when the step did not get that far.
struct PackagedFiles {
  std::optional<drm::FileStat> input;
  std::optional<drm::FileStat> output;
};

// package_file that also fills `files`, and calls `lock_waiting` (when
// given) once should the output wait for the lock on the existing file it
// is copied into (OutputFile::set_lock_wait).
std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress,
                                               PackagedFiles& files,
                                               std::function<void()> lock_waiting = {});

}  // namespace zorv
