// A small INI reader for the configuration file.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

class Ini {
 public:
  // Parses UTF-8 text (a leading byte-order mark is skipped). Fails with a
  // description of the first problem (invalid UTF-8, a malformed line).
  static std::expected<Ini, std::string> parse(std::string_view text);
  // Reads and parses a whole file.
  static std::expected<Ini, std::string> load(const std::filesystem::path& path);

  bool has_section(std::string_view section) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace zorv
