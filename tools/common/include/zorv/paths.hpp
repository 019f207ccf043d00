// Path rules of the tools: the components of a written path, when two
// written paths are the same path, joining a name to a directory, and
// creating an output directory.
//
// Path equality looks at the text alone, never at the file system: "./a" and
// "a" differ, "a//b/" and "a/b" do not. Whether two paths name the same file
// on disk is package_file's concern.
//
// Plain functions; thread-safe.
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

// `directory` joined with `name`: nothing between them after an empty
// directory, a separator or (on Windows) a bare drive such as "D:", which
// names that drive's current directory; else the platform's separator.
std::string join_path_text(std::string_view directory, std::string_view name);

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
