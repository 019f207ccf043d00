/*
 * Loads a named credentials profile from an INI config and returns it, or a message saying which
 * step failed. The search covers the current directory, then the home directory, and the first
 * existing file is final: if it cannot be loaded or lacks the section or a value, no later
 * candidate is tried.
 */
#include "zorv/profile.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "zorv/ini.hpp"
#include "zorv/platform.hpp"

namespace zorv {
namespace fs = std::filesystem;

Profile::~Profile() {
  // Wipe the bytes while the member still owns them; its own destructor runs after this body.
  if (!key.empty()) drm::cleanse(key.data(), key.size());
}

namespace {

fs::path path_from_utf8(const std::string& text) {
  // The char8_t string makes the path read the bytes as UTF-8, not in the ANSI code page on
  // Windows.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string shown(const fs::path& path) { return path_text(path); }

// Stat with links followed; any failure (missing, a dangling link, no
// permission to look) means the candidate is not there.
bool candidate_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

std::expected<Profile, std::string> load_profile(const std::optional<std::string>& name) {
  const std::string profile = name.value_or("default");

  const auto cwd = canonical_current_dir();
  if (!cwd) return std::unexpected("Cannot resolve the current directory: " + cwd.error().text());

  std::optional<std::string> home = env_text("HOME");
  // A HOME that is not valid UTF-8 counts as unset. One of the two is needed even when the current
  // directory has a config.
  if (!home) home = env_text("USERPROFILE");
  if (!home) return std::unexpected("Missing 'HOME' or 'USERPROFILE' env var.");

  const fs::path home_dir = path_from_utf8(*home);
  const std::array<fs::path, 4> candidates = {
      *cwd / ".zorvconfig", *cwd / "zorvconfig", home_dir / ".zorvconfig", home_dir / "zorvconfig"};
  const fs::path* found = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate_exists(candidate)) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) return std::unexpected("Cannot find .zorvconfig or zorvconfig");
  const std::string path = shown(*found);

  auto ini = Ini::load(*found);
  if (!ini) return std::unexpected("Cannot load '" + path + "'");

  if (!ini->has_section(profile)) {
    return std::unexpected("Missing '[" + profile + "]' profile in '" + path + "'");
  }
  const auto missing = [&](std::string_view what) {
    return std::unexpected("Missing " + std::string(what) + " for '[" + profile +
                           "]' profile in '" + path + "'");
  };
  auto id = ini->get(profile, "id");
  // The app_ spelling is read only when the short one is absent.
  if (!id) id = ini->get(profile, "app_id");
  if (!id) return missing("id");
  auto key = ini->get(profile, "key");
  if (!key) key = ini->get(profile, "app_key");
  if (!key) return missing("key");
  auto env = ini->get(profile, "env");

  Profile result(std::move(*id), *key, env ? std::move(*env) : "prod");
  // The key was passed above without a move, so its text is still here to wipe.
  drm::cleanse(key->data(), key->size());
  return result;
}

}  // namespace zorv
