// Where zorv-pkg writes each file's protected copy, and the text a file
// fails with when an earlier file of the run already took that output.
//
// Output naming looks at the text alone, never at the file system: "./a" and
// "a" differ, "a//b/" and "a/b" do not (zorv/paths.hpp). Whether the output
// is the input on disk is package_file's concern.
//
// Plain functions over text; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::pkg {

// The output path for one input: with `out_dir`, out_dir joined with the
// input's file name (its last component); without, the input itself. When
// that equals the input path, ".drm" is appended to the whole name.
std::string output_path(std::string_view input, const std::optional<std::string>& out_dir);

// What a file fails with when its output path is also the output of an
// earlier, different input file of the same run: the earlier output stays.
// "output path is also the output of '<earlier input>'".
std::string output_taken_text(std::string_view earlier_input);

}  // namespace zorv::pkg
