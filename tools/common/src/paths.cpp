#include "zorv/paths.hpp"

#include <system_error>

namespace zorv {
namespace fs = std::filesystem;
namespace {

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t pos = 0;
  if (!path.empty() && is_separator(path[0])) {
    components.push_back(path.substr(0, 1));
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view name = path.substr(pos, end - pos);
    // A "." counts only at the very start of a relative path.
    if (name != "." || (pos == 0 && components.empty())) components.push_back(name);
    pos = end;
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  return components;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

std::string output_path(std::string_view input, const std::optional<std::string>& out_dir) {
  std::string output(input);
  if (out_dir) {
    const auto components = path_components(input);
    // A path that names a regular file ends in a name; the input itself is
    // the fallback for anything else.
    const std::string_view name = components.empty() ? input : components.back();
    output = *out_dir;
    if (!output.empty() && !is_separator(output.back())) output.push_back('/');
    output.append(name);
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

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::error_code make_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directory(path, ec);
  return ec;
}

namespace {

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

fs::path joined(const std::vector<std::string_view>& components) {
  std::string text;
  for (const auto& component : components) {
    if (!text.empty() && !is_separator(text.back())) text.push_back('/');
    text.append(component);
  }
  return fs::path(text);
}

// The path without repeated or trailing separators and without "."
// components (a leading one aside). mkdir takes "x/." for "x" itself, which
// cannot be made while "x" is missing, so a path ending in "." components is
// made under its last real name.
fs::path without_dot_components(const fs::path& path) {
  const std::string text = path.string();
  const auto components = path_components(text);
  return components.empty() ? path : joined(components);
}

// The path without its last component, or nothing for a root or an empty
// path. Trailing separators and "." components do not count as components.
std::optional<fs::path> parent_of(const fs::path& path) {
  const std::string text = path.string();
  auto components = path_components(text);
  if (components.empty()) return std::nullopt;
  if (components.size() == 1 && components[0].size() == 1 && is_separator(components[0][0])) {
    return std::nullopt;
  }
  components.pop_back();
  return joined(components);
}

}  // namespace

// Like the usual recursive mkdir: try the path itself first, and go up only
// when a parent is missing, so an existing tree costs one call.
std::expected<void, drm::IoError> create_dir_all(const fs::path& given, const MakeDirectory& mkdir) {
  if (given.empty()) return {};
  const fs::path path = without_dot_components(given);
  std::error_code ec = mkdir(path);
  if (!ec) return {};
  if (ec != std::errc::no_such_file_or_directory) {
    if (names_directory(path)) return {};
    return std::unexpected(drm::IoError::from_os(ec.value()));
  }

  const auto parent = parent_of(path);
  if (!parent) {
    return std::unexpected(
        drm::IoError::fixed(drm::ErrorKind::Uncategorized, "failed to create whole tree"));
  }
  if (auto made = create_dir_all(*parent, mkdir); !made) return made;

  ec = mkdir(path);
  if (!ec || names_directory(path)) return {};
  return std::unexpected(drm::IoError::from_os(ec.value()));
}

}  // namespace zorv
