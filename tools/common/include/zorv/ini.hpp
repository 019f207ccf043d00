// A small INI reader for the configuration file.
//
// The syntax we accept:
// - UTF-8 text; a leading byte-order mark is skipped; invalid UTF-8 is an
//   error. Lines end in "\n" or "\r\n".
// - "[name]" starts a section. Blanks (spaces and tabs) around the line and
//   inside the brackets are trimmed; nothing but blanks may follow "]". "[]"
//   is a section with the empty name. A section that occurs twice is one
//   section: the entries of both are merged.
// - "key = value" or "key: value" is an entry; the first "=" or ":" on the
//   line separates, so a value may hold either character. Blanks around the
//   key and the value are trimmed. An empty key is an error. When a key
//   occurs twice in a section, the last entry wins, so a later line can
//   override an earlier one.
// - A line whose first non-blank character is ";" or "#" is a comment. There
//   are no inline comments: "key = a ; b" has the value "a ; b", because
//   application keys are arbitrary text and may contain ";" or "#".
// - A value wholly enclosed in a pair of the same quotes ('"' or "'") loses
//   them, which keeps blanks at its edges.
// - Backslash escapes in values (after the quotes are removed): \\ \" \' \0
//   \t \r \n \; \# \= \: stand for the character they name. A backslash
//   before any other character, or at the end of the value, stays as it is.
//   There are no continuation lines.
// - Entries before the first section belong to no section and cannot be
//   looked up (they are still checked for syntax).
// - Any other non-blank line is an error.
// - Section and key names are compared exactly, letter case included.
//
// An Ini is a plain value, safe to read from several threads. Its values may
// be secrets (application keys): they are wiped when the Ini is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

class Ini {
 public:
  Ini() = default;
  Ini(const Ini&) = default;
  Ini(Ini&&) noexcept = default;
  Ini& operator=(const Ini&) = default;
  Ini& operator=(Ini&&) noexcept = default;
  ~Ini();

  // Parses UTF-8 text (a leading byte-order mark is skipped). Fails with a
  // description of the first problem (invalid UTF-8, a malformed line).
  static std::expected<Ini, std::string> parse(std::string_view text);
  // The largest file load() accepts: far beyond any real configuration.
  static constexpr std::uint64_t kMaxFileSize = 1 << 20;

  // Reads and parses a whole file. Fails when the path cannot be opened or
  // read, is not a regular file (a directory, a FIFO, a device) or is larger
  // than kMaxFileSize, or its text does not parse. Never blocks on a FIFO.
  static std::expected<Ini, std::string> load(const std::filesystem::path& path);

  bool has_section(std::string_view section) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace zorv
