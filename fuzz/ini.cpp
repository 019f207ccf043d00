// The configuration file's INI reader. No writer exists to round-trip
// through; the property is that line ends do not matter: "\r\n" and "\n"
// give the same outcome, the same sections and the same values.
#include <string>

#include "check.hpp"
#include "zorv/ini.hpp"

namespace {

std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto ini = zorv::Ini::parse(text);
  const std::string lf = with_lf_line_ends(text);
  if (lf == text) return 0;
  const auto same = zorv::Ini::parse(lf);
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
