// The configuration file's INI reader. No writer exists to round-trip
// through; the property is that line ends do not matter: a text without
// carriage returns gives the same outcome, sections and values with every
// "\n" written as "\r\n". (With carriage returns already in the text the
// two are not the same file: "a\r\r\n" is the line "a\r".)
#include <string>

#include "check.hpp"
#include "zorv/ini.hpp"

namespace {

std::string with_crlf_line_ends(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto ini = zorv::Ini::parse(text);
  if (text.find('\r') != std::string_view::npos || text.find('\n') == std::string_view::npos) return 0;
  const auto same = zorv::Ini::parse(with_crlf_line_ends(text));
  FUZZ_CHECK(ini.has_value() == same.has_value());
  if (!ini) return 0;
  // The names configurations use; the seeds and the dictionary-free
  // mutations reach them often enough.
  for (const std::string_view section : {"default", "staging", ""}) {
    FUZZ_CHECK(ini->has_section(section) == same->has_section(section));
    for (const std::string_view key : {"id", "key", "env", "app_id", "app_key"}) {
      FUZZ_CHECK(ini->get(section, key) == same->get(section, key));
    }
  }
  return 0;
}
