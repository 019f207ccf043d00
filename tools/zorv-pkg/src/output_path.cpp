#include "zorv/pkg/output_path.hpp"

#include "zorv/paths.hpp"

namespace zorv::pkg {

std::string output_path(std::string_view input, const std::optional<std::string>& out_dir) {
  std::string output(input);
  if (out_dir) {
    const auto components = path_components(input);
    // A path that names a regular file ends in a name; the input itself is
    // the fallback for anything else.
    const std::string_view name = components.empty() ? input : components.back();
    output = join_path_text(*out_dir, name);
  }
  if (same_path(output, input)) output.append(".drm");
  return output;
}

std::string output_taken_text(std::string_view earlier_input) {
  std::string text = "output path is also the output of '";
  text.append(earlier_input);
  text.push_back('\'');
  return text;
}

}  // namespace zorv::pkg
