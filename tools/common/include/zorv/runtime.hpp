// Process-wide set-up of the libraries the pipeline uses: OpenSSL and
// libcurl's global state. Made once, at the start of the process, before
// any other thread exists (zorv/startup.hpp's run_tool, or zorv_pkg_main).
// Runs need not be sequential: zorv-batch packages on several worker
// threads, which is sound because everything else a run needs (clients,
// cipher and digest state) belongs to one file's work, on one thread.
#pragma once

#include <expected>
#include <string>

namespace zorv {

class Runtime {
 public:
  // Fails with the reason (the library's own words).
  static std::expected<Runtime, std::string> start();
  Runtime(Runtime&& other) noexcept : active_(other.active_) { other.active_ = false; }
  Runtime& operator=(Runtime&&) = delete;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime() = default;
  bool active_ = true;
};

}  // namespace zorv
