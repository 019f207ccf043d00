// The front end of zorv-pkg: the process's work from its arguments to its
// exit status, with the streams passed in so that tests can drive it.
//
// zorv_pkg_main prints an empty line, parses the command line, loads the
// profile, creates the output directory, packages each file one after
// another and prints the closing count, or reports the run's error. One call
// at a time: it reads the process's current directory and environment.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "zorv/pkg/cli.hpp"
#include "drm/error.hpp"
#include "drm/key.hpp"
#include "zorv/progress.hpp"

namespace zorv::pkg {

// The failure of a whole run: a configuration message or the failure to
// create the output directory.
class RunError {
 public:
  explicit RunError(std::string message) : value_(std::move(message)) {}
  explicit RunError(drm::IoError error) : value_(std::move(error)) {}

  // The message itself, or the IoError's text.
  std::string text() const;
  // The message in double quotes, escaped, or the IoError's record form.
  std::string debug() const;

 private:
  std::variant<std::string, drm::IoError> value_;
};

struct Counts {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
};

// The run after parsing: profile, packager, output directory, then each file
// of `cli` in order. Per-file lines go to `out` and `err`; a file's failure
// is counted, not returned. `settings` reach the key service (the process
// passes the defaults: the profile's environment names the address).
std::expected<Counts, RunError> run(const Cli& cli, std::ostream& out, std::ostream& err,
                                    const Console& console, const drm::ClientSettings& settings);

// The whole process: set-up of the libraries, then the above, then the
// closing report. Returns the exit status: 0 (the run completed, however
// many files failed; help; version), 1 (the run failed), 2 (usage error, no
// arguments), 101 (set-up failed, or an internal fault).
int zorv_pkg_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Console& console, const drm::ClientSettings& settings);

}  // namespace zorv::pkg
