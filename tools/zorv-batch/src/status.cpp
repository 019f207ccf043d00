/*
 * Sorts each manifest entry into missing, new, changed, up to date or failed by comparing its
 * input with what stands at the same relative path under the output tree. status_entry tries the
 * cheapest evidence first: the stats of both files, then an identifier recorded for the output,
 * then the opened input itself. run_status hands run_shard a factory for that work, and each
 * worker thread keeps its own buffer and last folder between entries.
 */
#include "zorv/batch/status.hpp"


#include <cstdio>

#include "drm/file.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/batch/quick_check.hpp"
#include "zorv/batch/workers.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

EntryResult status_entry(std::string_view app_id, const fs::path& root, const TreeDir& out,
                         std::string_view entry, bool checksum, std::span<std::uint8_t> buffer,
                         const drm::ProgressFn& reached, FolderCache* folders) {
  const auto start = std::chrono::steady_clock::now();
  EntryResult result;
  result.path = entry;
  const auto finish = [&](Status status, std::string error = {}) {
    return finish_entry(result, status, std::move(error), start);
  };
  const auto relative = relative_path(entry);
  if (!relative) return finish(Status::Failed, relative.error());
  const fs::path input_path = root / path_from_utf8(*relative);
  const auto output_text_of = [&](std::string_view what) {
    return output_text(out.path / path_from_utf8(*relative), what);
  };
  const auto input_stat = drm::stat_path(input_path);
  // An input that cannot be examined, for whatever reason, counts as missing just like a folder or
  // device in its place.
  if (!input_stat || input_stat->type != drm::FileType::Regular) return finish(Status::Missing);
  result.bytes = input_stat->size;

  if (!out.fd) return finish(Status::New);  // --out does not exist yet
  const std::vector<std::string_view> names = path_components(*relative);
  const std::string name(names.back());
  // Read only: nothing is created on the way down.
  FolderCache once;
  // For "a/b/c.bin" this opens a/b and leaves c.bin as the name. The pointer returned points into
  // the cache used, so `once` must live as long as dir does.
  auto dir = (folders != nullptr ? *folders : once)
                 .open(out, std::span(names).first(names.size() - 1), false);
  if (!dir) {
    // Only a folder that is not there makes the entry new; a link or another obstacle on the way
    // counts as changed, with the reason in the text.
    if (dir.error().kind() == drm::ErrorKind::NotFound) return finish(Status::New);
    return finish(Status::Changed, output_text_of(dir.error().text()));
  }
  auto existing = stat_at(**dir, name);
  if (!existing) return finish(Status::Changed, output_text_of(existing.error().text()));
  if (!*existing) return finish(Status::New);
  if (S_ISLNK((*existing)->st_mode)) {
    return finish(Status::Changed, output_text_of(kLinkedOutputText));
  }
  if (!S_ISREG((*existing)->st_mode)) {
    return finish(Status::Changed, output_text_of(drm::kNotRegularFileText));
  }
  // Without checksum, a recorded identifier that fits this input's stat and app_id settles the
  // entry before the input is opened.
  if (!checksum) {
    if (auto id = recorded_identifier((*dir)->fd.get(), name, *input_stat, app_id)) {
      result.identifier = std::move(*id);
      return finish(Status::UpToDate);
    }
  }
  auto input = drm::File::open_read_regular(input_path);
  if (!input) return finish(Status::Failed, input.error().text());
  auto current =
      current_identifier(*input, input_stat->size, **dir, name, app_id, buffer, reached);
  if (!current) return finish(Status::Failed, current.error().text());
  // Two layers: an error has failed the entry above, while an empty value means that the output
  // does not match the input.
  if (!*current) return finish(Status::Changed);
  result.identifier = (*current)->text();
  return finish(Status::UpToDate);
}

std::string status_closing_text(const Counts& counts, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  return std::to_string(counts.up_to_date) + " up-to-date, " + std::to_string(counts.changed) +
         " changed, " + std::to_string(counts.fresh) + " new, " + std::to_string(counts.failed) +
         " failed, " + std::to_string(counts.missing) + " missing in " + time;
}

int run_status(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
               const zorv::Console& console) {
  return run_shard(options, Command::Status, in, out, err, console,
                   [&](const Profile& profile, const fs::path& root,
                       const TreeDir& out_dir) -> EntryWork {
                     const std::string app_id = profile.id;
                     const bool checksum = options.checksum;
                     const std::size_t chunk_size = worker_chunk_size(options.jobs);
                     // The lambda outlives this factory call, so it holds copies, except for
                     // out_dir: that object must stay alive and in place until the last entry is
                     // done.
                     return [app_id, root, &out_dir, checksum, chunk_size](
                                const std::string& entry, const drm::ProgressFn& reached) {
                       thread_local std::optional<drm::ChunkBuffer> buffer;
                       thread_local FolderCache folders;
                       if (!buffer || buffer->span().size() != chunk_size) {
                         buffer.emplace(chunk_size);
                       }
                       return status_entry(app_id, root, out_dir, entry, checksum,
                                           buffer->span(), reached, &folders);
                     };
                   });
}

}  // namespace zorv::batch
