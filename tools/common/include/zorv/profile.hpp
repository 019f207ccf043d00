// The caller's credentials: a named profile of the configuration file
// ".zorvconfig" or "zorvconfig", found in the current directory or the
// user's home directory.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace zorv {

struct Profile {
  std::string id;
  std::string key;  // secret: never printed
  std::string env;
};

// Loads the profile `name` ("default" when absent). Fails with the message a
// user reads (e.g. "Cannot find .zorvconfig or zorvconfig").
std::expected<Profile, std::string> load_profile(const std::optional<std::string>& name);

}  // namespace zorv
