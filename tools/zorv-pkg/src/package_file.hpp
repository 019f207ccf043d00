// The per-file step of the batch run: open the input, create the output,
// run the packaging pipeline over the two, close both.
#pragma once

#include <expected>
#include <filesystem>

#include "drm/error.hpp"
#include "drm/packager.hpp"

namespace zorv::pkg {

// Packages the file `input` into `output` through `packager`.
// - If the input cannot be opened, nothing is created.
// - If `output` names the input file itself (any spelling: "./a", "..",
//   a symbolic or hard link), the file fails with "output path is the input
//   file" before the output is created or truncated.
// - Otherwise the output is created (or truncated) and the pipeline runs; a
//   failed file leaves its output as far as it was written.
// - The output is closed before the input, and an error from closing it
//   fails the file: the data may not have reached the disk.
// Returns the pipeline's IoError, or the OS's for opening and closing.
std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress = {});

}  // namespace zorv::pkg
