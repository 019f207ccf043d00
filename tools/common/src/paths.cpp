#include "zorv/paths.hpp"

#include <algorithm>
#include <system_error>

#include "zorv/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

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

// A root stands for whichever separator was written, so "/" and "\" roots
// compare equal.
constexpr std::string_view kRoot = "/";

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

#ifdef _WIN32
// Marks a path that begins with two separators: a UNC path ("\\server\share")
// or a device or verbatim one ("\\?\C:", "\\.\pipe").
constexpr std::string_view kDoubleRoot = "//";

bool is_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}
#endif

// How many leading components of a component list are its prefix and root
// rather than names: what is left when every name is taken away.
std::size_t prefix_length(const std::vector<std::string_view>& components) {
  std::size_t n = 0;
#ifdef _WIN32
  if (!components.empty() && components[0] == kDoubleRoot) {
    // \\server\share, \\?\C:, \\.\device, \\?\UNC\server\share
    std::size_t end = 3;
    if (components.size() > 2 && (components[1] == "?" || components[1] == ".") &&
        components[2] == "UNC") {
      end = 5;
    }
    n = std::min(end, components.size());
    if (n < components.size() && components[n] == kRoot) ++n;
    return n;
  }
  if (!components.empty() && is_drive(components[0])) n = 1;
#endif
  if (n < components.size() && components[n] == kRoot) ++n;
  return n;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t pos = 0;
#ifdef _WIN32
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    components.push_back(kDoubleRoot);
    pos = 2;
  } else if (is_drive(path)) {
    components.push_back(path.substr(0, 2));
    pos = 2;
  }
#endif
  if (pos < path.size() && is_separator(path[pos])) {
    components.push_back(kRoot);
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view name = path.substr(pos, end - pos);
    // A "." counts only at the very start of a relative path.
    if (name != "." || components.empty()) components.push_back(name);
    pos = end;
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }
  return components;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

namespace {

// What goes between a directory's text and a name joined to it: nothing
// after an empty directory, a separator or (on Windows) a bare drive such as
// "D:", which names that drive's current directory; else the platform's
// separator.
std::string_view joiner(std::string_view directory) {
  if (directory.empty() || is_separator(directory.back())) return {};
#ifdef _WIN32
  if (directory.size() == 2 && is_drive(directory)) return {};
#endif
  return std::string_view(&kSeparator, 1);
}

}  // namespace

std::string join_path_text(std::string_view directory, std::string_view name) {
  std::string text(directory);
  text.append(joiner(directory));
  text.append(name);
  return text;
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::error_code make_directory(const fs::path& path) {
#ifdef _WIN32
  // The C runtime's mkdir reports an errno; the system's own code names
  // the failure precisely (and its text is the system's).
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
#else
  std::error_code ec;
  fs::create_directory(path, ec);
  return ec;
#endif
}

namespace {

bool parent_missing(const std::error_code& ec) {
#ifdef _WIN32
  // A missing drive or folder on the way; some systems say "file".
  if (ec.category() == std::system_category()) {
    return ec.value() == ERROR_PATH_NOT_FOUND || ec.value() == ERROR_FILE_NOT_FOUND;
  }
#endif
  return ec == std::errc::no_such_file_or_directory;
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The components put back together with the platform's own separator: a
// verbatim "\\?\" path takes no other.
fs::path joined(const std::vector<std::string_view>& components) {
  const std::size_t prefix = prefix_length(components);
  std::string text;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view component = components[i];
    if (component == kRoot) {
      text.push_back(kSeparator);
      continue;
    }
#ifdef _WIN32
    if (component == kDoubleRoot) {
      text.append(2, kSeparator);
      continue;
    }
    // Inside the prefix, names follow each other with one separator.
    if (i < prefix && i > 1) text.push_back(kSeparator);
#endif
    if (i >= prefix) text.append(joiner(text));
    text.append(component);
  }
  return path_from_utf8(text);
}

// The path without repeated or trailing separators and without "."
// components (a leading one aside). mkdir takes "x/." for "x" itself, which
// cannot be made while "x" is missing, so a path ending in "." components is
// made under its last real name.
fs::path without_dot_components(const fs::path& path) {
  const std::string text = path_text(path);
  const auto components = path_components(text);
  return components.empty() ? path : joined(components);
}

// The path without its last component, or nothing when only a prefix or
// root is left (or nothing at all). Trailing separators and "." components
// do not count as components.
std::optional<fs::path> parent_of(const fs::path& path) {
  const std::string text = path_text(path);
  auto components = path_components(text);
  if (components.size() <= prefix_length(components)) return std::nullopt;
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
  if (!parent_missing(ec)) {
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
