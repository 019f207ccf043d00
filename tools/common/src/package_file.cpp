#include "zorv/package_file.hpp"

#include "drm/file.hpp"
#include "zorv/output_file.hpp"

namespace zorv {
namespace {

// `workspace` is null for a file packaged on its own.
std::expected<void, drm::IoError> package_one(const drm::Packager& packager,
                                              const std::filesystem::path& input,
                                              const std::filesystem::path& output,
                                              drm::Workspace* workspace,
                                              const drm::ProgressFn& progress) {
  auto in = drm::File::open_read_regular(input);
  if (!in) return std::unexpected(std::move(in.error()));

  // An output written in place truncates, so an output that is the input
  // under another name would destroy the content before it is read. The
  // check is by file identity, which sees through "./", "..", links and
  // case-folding file systems where comparing the written paths cannot.
  if (drm::is_same_file(*in, output)) {
    return std::unexpected(drm::IoError::other("output path is the input file"));
  }

  auto out = OutputFile::create(output, OutputMode::ReplaceTarget);
  if (!out) return std::unexpected(std::move(out.error()));

  // On any failure `out` removes its temporary file: an existing output
  // stays as it was and a failed file leaves nothing new behind.
  auto packaged = workspace ? packager.package(*in, out->file(), *workspace, progress)
                            : packager.package(*in, out->file(), progress);
  if (!packaged) {
    return std::unexpected(std::move(packaged.error()));
  }
  // Once more right before the output takes its name: the input must not
  // have been put in its place meanwhile.
  if (drm::is_same_file(*in, out->destination())) {
    return std::unexpected(drm::IoError::other("output path is the input file"));
  }
  // A failed close means the data may not be on disk: the file fails.
  if (auto committed = out->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // The input goes when `in` does; a read-only file has nothing to lose
  // by a failed close.
  return {};
}

}  // namespace

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress) {
  return package_one(packager, input, output, nullptr, progress);
}

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               drm::Workspace& workspace,
                                               const drm::ProgressFn& progress) {
  return package_one(packager, input, output, &workspace, progress);
}

}  // namespace zorv
