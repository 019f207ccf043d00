#include "zorv/batch/entry.hpp"

#include <chrono>
#include <system_error>

#include "drm/file.hpp"
#include "drm/protected_file.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/package_file.hpp"
#include "zorv/paths.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Done: return "done";
    case Status::Failed: return "failed";
    case Status::Skipped: return "skipped";
    case Status::Missing: return "missing";
  }
  return "failed";
}

std::optional<Status> status_from_name(std::string_view name) {
  for (const Status s : {Status::Done, Status::Failed, Status::Skipped, Status::Missing}) {
    if (status_name(s) == name) return s;
  }
  return std::nullopt;
}

namespace {

// The header at the start of `path`, or nothing when the file cannot be read
// or does not start with a valid one.
std::optional<drm::Header> header_of(const fs::path& path) {
  auto file = drm::File::open_read(path);
  if (!file) return std::nullopt;
  auto header = drm::read_header(*file);
  if (!header) return std::nullopt;
  return std::move(*header);
}

// Fails when an existing component of <out>/<relative> below `out` is a
// symbolic link. Entries cannot name ".." (relative_path refuses it), but a
// link planted in the output tree could still send an output anywhere; the
// output directory itself is the caller's choice and may be a link.
// Otherwise tells whether every directory above the output exists already,
// which spares creating them for most entries.
std::expected<bool, drm::IoError> check_no_links(const fs::path& out, std::string_view relative) {
  const std::vector<std::string_view> names = path_components(relative);
  fs::path at = out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= path_from_utf8(names[i]);
    const auto status = drm::lstat_path(at);
    // The rest is ours to create; the output's own name may be missing.
    if (!status) return i + 1 == names.size();
    if (status->type == drm::FileType::Symlink) {
      return std::unexpected(drm::IoError::other(std::string(kLinkedOutputText)));
    }
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

}  // namespace

std::expected<std::optional<drm::ContentId>, drm::IoError> current_identifier(
    const fs::path& input, std::uint64_t input_size, const fs::path& output,
    std::string_view app_id, std::span<std::uint8_t> buffer) {
  const auto output_stat = drm::stat_path(output);
  if (!output_stat || output_stat->size != drm::kHeaderSize + input_size) return std::nullopt;
  auto header = header_of(output);
  if (!header) return std::nullopt;

  auto in = drm::File::open_read(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto digest = buffer.empty() ? drm::content_digest(*in, app_id)
                               : drm::content_digest(*in, app_id, buffer);
  if (!digest) return std::unexpected(std::move(digest.error()));
  drm::ContentId id(*digest);
  if (id != header->content_id) return std::nullopt;
  return id;
}

EntryResult process_entry(const drm::Packager& packager, drm::Workspace& workspace,
                          const fs::path& root, const fs::path& out, std::string_view entry) {
  const auto start = std::chrono::steady_clock::now();
  EntryResult result;
  result.path = entry;
  const auto finish = [&](Status status, std::string error = {}) {
    result.status = status;
    result.error = std::move(error);
    result.seconds = seconds_since(start);
    return result;
  };

  const auto relative = relative_path(entry);
  if (!relative) return finish(Status::Failed, relative.error());
  const fs::path input = root / path_from_utf8(*relative);
  const fs::path output = out / path_from_utf8(*relative);

  // Links are followed on the input side, as zorv-pkg follows them.
  const auto input_stat = drm::stat_path(input);
  if (!input_stat || input_stat->type != drm::FileType::Regular) return finish(Status::Missing);
  const std::uint64_t input_size = input_stat->size;
  result.bytes = input_size;

  const auto parents_exist = check_no_links(out, *relative);
  if (!parents_exist) return finish(Status::Failed, parents_exist.error().text());

  auto current =
      current_identifier(input, input_size, output, packager.app_id(), workspace.buffer());
  if (!current) return finish(Status::Failed, current.error().text());
  if (*current) {
    result.identifier = (*current)->text();
    return finish(Status::Skipped);
  }

  if (!*parents_exist) {
    if (auto made = create_dir_all(output.parent_path()); !made) {
      return finish(Status::Failed, made.error().text());
    }
  }
  if (auto packaged = package_file(packager, input, output, workspace); !packaged) {
    return finish(Status::Failed, packaged.error().text());
  }
  // The identifier is in the header just written; reading it back costs
  // one small read and keeps package_file's interface as zorv-pkg has it.
  if (auto header = header_of(output)) result.identifier = header->content_id.text();
  return finish(Status::Done);
}

}  // namespace zorv::batch
