// Where a run's report goes when --report names a file: never over what the
// run reads or writes, and never in place, so an interrupted run leaves the
// previous report whole.
//
// One ReportFile per run; its stream is written by one thread at a time
// (the workers take turns under the run's lock, zorv/batch/workers.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorv/output_file.hpp"

namespace zorv::batch {

// Why a run may not write its report to `report`, if it may not: it is the
// manifest (`manifest`, "-" for standard input), or inside `root` or `out`
// (either included). Compared by the real paths of the report's folder and
// its name, and by file identity when the report exists (a link to the
// manifest, another spelling of it).
std::optional<std::string> report_conflict(const std::filesystem::path& report,
                                           const std::string& manifest,
                                           const std::filesystem::path& root,
                                           const std::filesystem::path& out);

// Removes the temporary files of `report` (in its folder) whose writer is
// gone: those of an earlier run killed outright. Returns their paths; one
// that cannot be told or removed stays (zorv::remove_abandoned_temporaries).
std::vector<std::filesystem::path> remove_abandoned_report_temporaries(
    const std::filesystem::path& report);

// The report being written: a hidden temporary file in the report's folder,
// registered with the stop-signal handlers, that takes the report's name
// (the name itself, a link there is replaced and its target left alone)
// only by commit().
class ReportFile {
 public:
  static std::expected<ReportFile, drm::IoError> create(const std::filesystem::path& path);
  ReportFile(ReportFile&&) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ~ReportFile();

  std::ostream& stream() { return *stream_; }
  // Flushes and closes the file and gives it the report's name.
  std::expected<void, drm::IoError> commit();

 private:
  class Buffer;
  explicit ReportFile(OutputFile file);

  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace zorv::batch
