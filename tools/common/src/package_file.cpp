#include "zorv/package_file.hpp"

#include "drm/file.hpp"
#include "zorv/output_file.hpp"

namespace zorv {

std::expected<void, drm::IoError> package_file(const drm::Packager& packager,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               const drm::ProgressFn& progress) {
  drm::FileStat identity;
  auto in = drm::File::open_read_regular(input, &identity);
  if (!in) return std::unexpected(std::move(in.error()));

  // An output that is the input under another name ("./", "..", links,
  // a case-folding file system) would take the input's place; identity
  // sees through every spelling where comparing the written paths cannot.
  // OutputFile checks it against the output's own status, once before it
  // creates anything and once before the output takes its name.
  auto out = OutputFile::create(output, OutputMode::ReplaceTarget, &identity);
  if (!out) return std::unexpected(std::move(out.error()));

  // On any failure `out` removes its temporary file: an existing output
  // stays as it was and a failed file leaves nothing new behind.
  if (auto packaged = packager.package(*in, out->file(), progress); !packaged) {
    return std::unexpected(std::move(packaged.error()));
  }
  // A failed close means the data may not be on disk: the file fails.
  if (auto committed = out->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // The input goes when `in` does; a read-only file has nothing to lose
  // by a failed close.
  return {};
}

}  // namespace zorv
