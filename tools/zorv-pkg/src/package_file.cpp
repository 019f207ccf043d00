#include "package_file.hpp"

#include "drm/file.hpp"

namespace zorv::pkg {

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress) {
  auto in = drm::File::open_read(input);
  if (!in) return std::unexpected(std::move(in.error()));

  // Creating the output truncates it, so an output that is the input under
  // another name would destroy the content before it is read. The check is
  // by file identity, which sees through "./", "..", links and case-folding
  // file systems where comparing the written paths cannot.
  if (drm::is_same_file(*in, output)) {
    return std::unexpected(drm::IoError::other("output path is the input file"));
  }

  auto out = drm::File::create(output);
  if (!out) return std::unexpected(std::move(out.error()));

  const auto packaged = packager.package(*in, *out, progress);
  // Close the output even after a failure, but report the first error: a
  // failed close after a good run means the data may not be on disk.
  const auto closed = out->close();
  if (!packaged) return std::unexpected(packaged.error());
  if (!closed) return std::unexpected(closed.error());
  // The input goes when `in` does; a read-only file has nothing to lose
  // by a failed close.
  return {};
}

}  // namespace zorv::pkg
