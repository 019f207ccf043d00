/*
 * Finds the user's config file, reads one named section of it and turns that into a Profile, or
 * into an error saying what was missing. The search goes through the current directory and then
 * the home directory, and the first file that exists settles the matter: if it fails to load or
 * lacks the section, later candidates are not tried. Key text is wiped from memory once it has
 * been handed over and again when the Profile is destroyed.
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
  if (!key.empty()) drm::cleanse(key.data(), key.size());
}

namespace {

// Going through u8string makes the path decode the bytes as UTF-8; a plain char string would be
// read in the ANSI code page on Windows.
fs::path path_from_utf8(const std::string& text) {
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

// The list of places is filled only when no file was found, so for other failures this is the bare
// message.
std::string ProfileError::explained() const {
  if (searched.empty()) return message;
  std::string text = message + " (looked for ";
  for (std::size_t i = 0; i < searched.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + searched[i] + "'";
  }
  return text + "); create one with a [" + section + "] section holding id, key and env";
}

std::expected<Profile, std::string> load_profile(const std::optional<std::string>& name) {
  auto found = find_profile(name);
  if (!found) return std::unexpected(std::move(found.error().message));
  return std::move(*found);
}

std::expected<Profile, ProfileError> find_profile(const std::optional<std::string>& name) {
  const std::string profile = name.value_or("default");
  const auto failed = [&](std::string message, std::vector<std::string> searched = {}) {
    return std::unexpected(ProfileError{std::move(message), profile, std::move(searched)});
  };

  const auto cwd = canonical_current_dir();
  if (!cwd) return failed("Cannot resolve the current directory: " + cwd.error().text());

  // A HOME that is unset or not valid UTF-8 falls through to USERPROFILE.
  std::optional<std::string> home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  if (!home) return failed("Missing 'HOME' or 'USERPROFILE' env var.");

  const fs::path home_dir = path_from_utf8(*home);
  const std::array<fs::path, 4> candidates = {
      *cwd / ".zorvconfig", *cwd / "zorvconfig", home_dir / ".zorvconfig", home_dir / "zorvconfig"};
  // Points into candidates, which must outlive it.
  const fs::path* found = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate_exists(candidate)) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    std::vector<std::string> searched;
    for (const auto& candidate : candidates) searched.push_back(shown(candidate));
    return failed("Cannot find .zorvconfig or zorvconfig", std::move(searched));
  }
  const std::string path = shown(*found);

  auto ini = Ini::load(*found);
  if (!ini) return failed("Cannot load '" + path + "'");

  if (!ini->has_section(profile)) {
    return failed("Missing '[" + profile + "]' profile in '" + path + "'");
  }
  const auto missing = [&](std::string_view what) {
    return failed("Missing " + std::string(what) + " for '[" + profile + "]' profile in '" +
                  path + "'");
  };
  // The app_ names are fallbacks: with both id and app_id present, id wins.
  auto id = ini->get(profile, "id");
  if (!id) id = ini->get(profile, "app_id");
  if (!id) return missing("id");
  auto key = ini->get(profile, "key");
  if (!key) key = ini->get(profile, "app_key");
  if (!key) return missing("key");
  auto env = ini->get(profile, "env");

  // The key is passed without a move so that the local string still holds the text for the wipe
  // below.
  Profile result(std::move(*id), *key, env ? std::move(*env) : "prod");
  drm::cleanse(key->data(), key->size());
  return result;
}

}  // namespace zorv
