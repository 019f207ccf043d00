// The per-file step of packaging, shared by zorv-pkg and zorv-batch: open
// the input, create the output, run the packaging pipeline over the two,
// close both. The output is either complete or not there
// (zorv/output_file.hpp).
#pragma once

#include <expected>
#include <filesystem>

#include "drm/error.hpp"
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
//   or has several hard links is written in place instead.
// - The output is closed before the input, and an error from closing it
//   fails the file: the data may not have reached the disk.
// Returns the pipeline's IoError, or the OS's for opening and closing.
std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress = {});
// The same, packaging with the chunk buffer and kept-alive key service
// client of `workspace` (one per thread of a tool that packages many files).
std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               drm::Workspace& workspace,
                                               const drm::ProgressFn& progress = {});

}  // namespace zorv
