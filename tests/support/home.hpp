// A test's own home and working directory for code that reads the process's
// HOME, USERPROFILE and current directory (profiles, relative paths). While
// a HomeAndWork lives, HOME names `home`, USERPROFILE is unset and the
// current directory is `work`; its end puts all three back. Both folders
// are made if missing.
//
// The process's environment and current directory are shared by every
// thread: one HomeAndWork at a time, in tests that run one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::test {

class HomeAndWork {
 public:
  HomeAndWork(const std::filesystem::path& home, const std::filesystem::path& work);
  ~HomeAndWork();
  HomeAndWork(const HomeAndWork&) = delete;
  HomeAndWork& operator=(const HomeAndWork&) = delete;

 private:
  std::filesystem::path saved_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace zorv::test
