// Profile loading from a configuration file. The input is the file's text;
// its first byte picks the profile asked for. Property: a profile that
// loads holds exactly what the INI reader finds in that section ("id" else
// "app_id", "key" else "app_key", "env" else "prod").
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check.hpp"
#include "zorv/ini.hpp"
#include "zorv/profile.hpp"

namespace {

// A private folder that is both the current directory and HOME, so only
// the file written here can be found.
const std::filesystem::path& workspace() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    FUZZ_CHECK(::chdir(pattern.c_str()) == 0);
    FUZZ_CHECK(::setenv("HOME", pattern.c_str(), 1) == 0);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(workspace(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::optional<std::string> either(const zorv::Ini& ini, const std::string& section, const char* a,
                                  const char* b) {
  if (auto value = ini.get(section, a)) return value;
  return ini.get(section, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::optional<std::string> names[] = {std::nullopt, "default", "staging", ""};
  const auto& name = names[data[0] % 4];
  const std::string_view text = as_text(data + 1, size - 1);
  {
    std::ofstream out(workspace() / ".zorvconfig", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto profile = zorv::load_profile(name);
  if (!profile) return 0;
  const auto ini = zorv::Ini::parse(text);
  FUZZ_CHECK(ini.has_value());
  const std::string section = name.value_or("default");
  FUZZ_CHECK(either(*ini, section, "id", "app_id") == profile->id);
  FUZZ_CHECK(either(*ini, section, "key", "app_key") == profile->key);
  FUZZ_CHECK(ini->get(section, "env").value_or("prod") == profile->env);
  return 0;
}
