#include "zorv/package_file.hpp"

#include "drm/file.hpp"
#include "zorv/output_file.hpp"

namespace zorv {
namespace {

// `files`, when given, receives the two statuses; only then is the written
// file asked for its own.
std::expected<void, drm::IoError> package_one(const drm::Packager& packager,
                                              const std::filesystem::path& input,
                                              const std::filesystem::path& output,
                                              const drm::ProgressFn& progress,
                                              PackagedFiles* files,
                                              std::function<void()> lock_waiting) {
  // The status taken on the open file serves three checks: it is a regular
  // file, the output is not the input, and (as the status before the first
  // read) the input did not change while it was packaged.
  drm::FileStat identity;
  auto in = drm::File::open_read_regular(input, &identity);
  if (!in) return std::unexpected(std::move(in.error()));
  if (files) files->input = identity;

  // An output that is the input under another name ("./", "..", links,
  // a case-folding file system) would take the input's place; identity
  // sees through every spelling where comparing the written paths cannot.
  // OutputFile checks it against the output's own status, once before it
  // creates anything and once before the output takes its name.
  auto out = OutputFile::create(output, OutputMode::ReplaceTarget, &identity);
  if (!out) return std::unexpected(std::move(out.error()));
  if (lock_waiting) out->set_lock_wait(OutputFile::kLockWait, std::move(lock_waiting));

  // On any failure `out` removes its temporary file: an existing output
  // stays as it was and a failed file leaves nothing new behind.
  if (auto packaged = packager.package(*in, out->output(), progress, &identity); !packaged) {
    return std::unexpected(std::move(packaged.error()));
  }
  // The written file's identity: known when OutputFile took it anyway, else
  // asked of the open temporary file (the one the rename names), never of
  // the path, where another file may stand by then. A device or FIFO
  // written in place has no temporary file and is left out.
  std::optional<drm::FileStat> written;
  if (files) {
    written = out->known_status();
    if (!written && !out->temporary().empty()) {
      if (auto st = out->file().stat()) written = *st;
    }
  }
  // A failed close means the data may not be on disk: the file fails.
  if (auto committed = out->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  if (files) files->output = written;
  // The input goes when `in` does; a read-only file has nothing to lose
  // by a failed close.
  return {};
}

}  // namespace

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress) {
  return package_one(packager, input, output, progress, nullptr, {});
}

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress,
                                               PackagedFiles& files,
                                               std::function<void()> lock_waiting) {
  return package_one(packager, input, output, progress, &files, std::move(lock_waiting));
}

}  // namespace zorv
