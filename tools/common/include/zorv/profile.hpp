// The caller's credentials: a named profile of the configuration file
// ".zorvconfig" or "zorvconfig", found in the current directory or the
// user's home directory.
//
// load_profile searches, loads and releases the file afresh on every call;
// it reads the process's current directory and environment, so it is meant
// to be called once, before any other work, from one thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

struct Profile {
  std::string id;
  std::string key;  // secret: never printed, wiped when released
  std::string env;

  Profile() = default;
  Profile(std::string app_id, std::string app_key, std::string env_name)
      : id(std::move(app_id)), key(std::move(app_key)), env(std::move(env_name)) {}
  Profile(const Profile&) = default;
  Profile(Profile&&) noexcept = default;
  Profile& operator=(const Profile&) = default;
  Profile& operator=(Profile&&) noexcept = default;
  ~Profile();
};

// Loads the profile `name` ("default" when absent):
// 1. the current directory, resolved to its canonical form;
// 2. the home directory: HOME if set to valid UTF-8 (even empty), else
//    USERPROFILE under the same rule;
// 3. the first of <cwd>/.zorvconfig, <cwd>/zorvconfig, <home>/.zorvconfig,
//    <home>/zorvconfig that exists (links followed; a directory counts);
// 4. the section `name`; "id" (else "app_id"), "key" (else "app_key"), "env"
//    (else "prod").
// Fails with the message a user reads, e.g. "Cannot find .zorvconfig or
// zorvconfig"; paths in messages are shown with U+FFFD for bytes that are not
// UTF-8. A current directory that cannot be resolved fails with "Cannot
// resolve the current directory: " and the system's error text.
std::expected<Profile, std::string> load_profile(const std::optional<std::string>& name);

// What loading a profile failed with, and what the companion tools add.
struct ProfileError {
  std::string message;  // load_profile's text, exactly
  std::string section;  // the profile asked for
  // The files looked for, in order, when none of them exists.
  std::vector<std::string> searched;

  // The message, followed by the files looked for and what to put in one
  // when none was found: what zorv-batch and zorv-unpack print (zorv-pkg
  // prints the message alone).
  std::string explained() const;
};

// load_profile with the files it looked for in its error.
std::expected<Profile, ProfileError> find_profile(const std::optional<std::string>& name);

}  // namespace zorv
