#include "home.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace zorv::test {
namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

HomeAndWork::HomeAndWork(const std::filesystem::path& home, const std::filesystem::path& work)
    : saved_cwd_(std::filesystem::current_path()) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  set_variable("HOME", home.string());
  set_variable("USERPROFILE", std::nullopt);
  std::filesystem::current_path(work);
}

HomeAndWork::~HomeAndWork() {
  std::error_code ignored;
  std::filesystem::current_path(saved_cwd_, ignored);
  for (const auto& [name, value] : saved_env_) set_variable(name, value);
}

}  // namespace zorv::test
