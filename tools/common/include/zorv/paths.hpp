// Path rules of the tools: where a protected file goes, when two written
// paths are the same path, and creating an output directory.
//
// Output naming and path equality look at the text alone, never at the file
// system: "./a" and "a" differ, "a//b/" and "a/b" do not. Whether two paths
// name the same file on disk is package_file's concern.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drm/error.hpp"

namespace zorv {

// The components of a written path: a leading root ("/"), then the names.
// Repeated separators, a trailing separator and "." components are dropped,
// except a "." that starts a relative path; ".." is kept as it is.
std::vector<std::string_view> path_components(std::string_view path);

// Whether two written paths have the same components.
bool same_path(std::string_view a, std::string_view b);

// The output path for one input: with `out_dir`, out_dir joined with the
// input's file name (its last component); without, the input itself. When
// that equals the input path, ".drm" is appended to the whole name.
std::string output_path(std::string_view input, const std::optional<std::string>& out_dir);

// What a file fails with when its output path is also the output of an
// earlier, different input file of the same run: the earlier output stays.
// "output path is also the output of '<earlier input>'".
std::string output_taken_text(std::string_view earlier_input);

// A path from UTF-8 text (the command line's and the profile's encoding).
std::filesystem::path path_from_utf8(std::string_view text);

// Makes one directory; fails with the system's error code.
using MakeDirectory = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code make_directory(const std::filesystem::path& path);

// Creates `path` and every missing parent. An existing directory is fine, an
// empty path does nothing. Fails with the failing mkdir's OS error (an
// existing file in the way gives "File exists", a file as a parent "Not a
// directory"), or "failed to create whole tree" when not even the path's
// root can be made. `mkdir` is a seam for tests.
std::expected<void, drm::IoError> create_dir_all(const std::filesystem::path& path,
                                                 const MakeDirectory& mkdir = make_directory);

}  // namespace zorv
