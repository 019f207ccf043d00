#include "zorv/batch/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <system_error>

#include "drm/file.hpp"
#include "drm/protected_file.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/batch/quick_check.hpp"
#include "zorv/output_file.hpp"
#include "zorv/paths.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Done: return "done";
    case Status::Failed: return "failed";
    case Status::Skipped: return "skipped";
    case Status::Missing: return "missing";
    case Status::Verified: return "verified";
    case Status::Mismatch: return "mismatch";
    case Status::Cancelled: return "cancelled";
    case Status::New: return "new";
    case Status::Changed: return "changed";
    case Status::UpToDate: return "up-to-date";
  }
  return "failed";
}

std::optional<Status> status_from_name(std::string_view name) {
  for (const Status s : {Status::Done, Status::Failed, Status::Skipped, Status::Missing,
                         Status::Verified, Status::Mismatch, Status::Cancelled, Status::New,
                         Status::Changed, Status::UpToDate}) {
    if (status_name(s) == name) return s;
  }
  return std::nullopt;
}

namespace {

// Whether a failure lies with the output: errors that only creating,
// writing or renaming a file gives, and a refused permission when the input
// can still be opened for reading.
bool output_blamed(const fs::path& input, const drm::IoError& error) {
  if (!error.os_code()) return false;
  switch (error.kind()) {
    case drm::ErrorKind::IsADirectory:
    case drm::ErrorKind::NotADirectory:
    case drm::ErrorKind::ReadOnlyFilesystem:
    case drm::ErrorKind::StorageFull:
    case drm::ErrorKind::DirectoryNotEmpty:
    case drm::ErrorKind::AlreadyExists:
      return true;
    case drm::ErrorKind::PermissionDenied:
      return drm::File::open_read(input).has_value();
    default:
      return false;
  }
}

bool same_file(const struct stat& st, const drm::FileStat& other) {
  return static_cast<std::uint64_t>(st.st_dev) == other.device &&
         static_cast<std::uint64_t>(st.st_ino) == other.inode;
}

constexpr const char* kOutputIsInputText = "output path is the input file";

// Why the output `name` in `dir` cannot be replaced, if it cannot: a link
// (kLinkedOutputText), anything but a regular file, or the input itself
// (--out overlapping --root).
std::expected<std::optional<struct stat>, drm::IoError> replaceable(const TreeDir& dir,
                                                                    std::string_view name,
                                                                    const drm::FileStat& input) {
  auto existing = stat_at(dir, name);
  if (!existing || !*existing) return existing;
  const struct stat& st = **existing;
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(drm::IoError::other(std::string(kLinkedOutputText)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        drm::IoError::fixed(drm::ErrorKind::InvalidInput, drm::kNotRegularFileText));
  }
  if (same_file(st, input)) return std::unexpected(drm::IoError::other(kOutputIsInputText));
  return existing;
}

}  // namespace

std::expected<std::optional<drm::ContentId>, drm::IoError> current_identifier(
    drm::Input& input, std::uint64_t input_size, const TreeDir& dir, std::string_view name,
    std::string_view app_id, std::span<std::uint8_t> buffer, const drm::ProgressFn& progress) {
  auto output = open_regular_at(dir, name);
  if (!output) return std::nullopt;
  const auto output_stat = output->stat();
  if (!output_stat || output_stat->size != drm::kHeaderSize + input_size) return std::nullopt;
  auto header = drm::read_header(*output);
  if (!header) return std::nullopt;

  if (auto at = input.seek(0); !at) return std::unexpected(std::move(at.error()));
  auto digest = buffer.empty() ? drm::content_digest(input, app_id, progress)
                               : drm::content_digest(input, app_id, buffer, progress);
  if (!digest) return std::unexpected(std::move(digest.error()));
  drm::ContentId id(*digest);
  if (id != header->content_id) return std::nullopt;
  return id;
}

EntryResult finish_entry(EntryResult& result, Status status, std::string error,
                         std::chrono::steady_clock::time_point start) {
  result.status = status;
  result.error = std::move(error);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  result.seconds = elapsed.count();
  return result;
}

std::string output_text(const fs::path& output, std::string_view what) {
  return "output " + drm::debug_quote(output.string()) + ": " + std::string(what);
}

EntryResult process_entry(const drm::Packager& packager, drm::Workspace& workspace,
                          const fs::path& root, const TreeDir& out, std::string_view entry,
                          const std::function<void()>& input_opened, bool checksum,
                          const drm::ProgressFn& reached, FolderCache* folders) {
  const auto start = std::chrono::steady_clock::now();
  EntryResult result;
  result.path = entry;
  const auto finish = [&](Status status, std::string error = {}) {
    return finish_entry(result, status, std::move(error), start);
  };
  const auto fail = [&](const drm::IoError& error) { return finish(Status::Failed, error.text()); };

  const auto relative = relative_path(entry);
  if (!relative) return finish(Status::Failed, relative.error());
  // Links are followed on the input side, as zorv-pkg follows them.
  const fs::path input_path = root / path_from_utf8(*relative);
  // A failure of the output side names the output: whatever is wrong with
  // what stands at the output's place, and the errors only writing gives.
  const auto fail_at_output = [&](const drm::IoError& error) {
    return finish(Status::Failed, output_text(out.path / path_from_utf8(*relative), error.text()));
  };
  const auto fail_output = [&](const drm::IoError& error) {
    return output_blamed(input_path, error) ? fail_at_output(error) : fail(error);
  };
  const auto input_stat = drm::stat_path(input_path);
  if (!input_stat || input_stat->type != drm::FileType::Regular) return finish(Status::Missing);
  const std::vector<std::string_view> names = path_components(*relative);
  const std::string name(names.back());
  const auto folder = std::span(names).first(names.size() - 1);
  if (!checksum) {
    // The record of the output says what it was made from: when that is
    // still what the input is, nothing is read. Only read here, so the
    // worker's kept folder serves.
    FolderCache once;
    if (auto dir = (folders != nullptr ? *folders : once).open(out, folder, true)) {
      if (auto id = recorded_identifier((*dir)->fd.get(), name, *input_stat, packager.app_id())) {
        result.bytes = input_stat->size;
        result.identifier = std::move(*id);
        return finish(Status::Skipped);
      }
    }
  }
  auto input = drm::File::open_read_regular(input_path);
  if (!input) return fail(input.error());
  const auto opened = input->stat();
  if (!opened) return fail(opened.error());
  result.bytes = opened->size;
  if (input_opened) input_opened();

  // Every folder below `out` through the handle of the one above it, opened
  // afresh now that the input is open (never the kept one): a folder
  // swapped for a link by now fails the entry instead of taking its output.
  auto dir = open_steps(out, folder);
  if (!dir) return fail_output(dir.error());

  auto existing = replaceable(*dir, name, *opened);
  if (!existing) return fail_at_output(existing.error());
  if (*existing) {
    // This pass counts as the first half of the input's bytes, as the
    // packaging's digest pass would.
    const drm::ProgressFn hashed =
        reached ? drm::ProgressFn([&](std::uint64_t done) { reached(done / 2); })
                : drm::ProgressFn();
    auto current = current_identifier(*input, opened->size, *dir, name, packager.app_id(),
                                      workspace.buffer(), hashed);
    if (!current) return fail(current.error());
    if (*current) {
      result.identifier = (*current)->text();
      // Recorded now, the next run needs no hashing.
      if (auto kept = open_regular_at(*dir, name)) {
        (void)keep_record(kept->descriptor(), *opened, packager.app_id(), *result.identifier);
      }
      return finish(Status::Skipped);
    }
    // A write-protected output stays protected, as zorv-pkg keeps it.
    if (::faccessat(dir->fd.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
      return fail(drm::IoError::from_os(errno));
    }
    if (auto at = input->seek(0); !at) return fail(at.error());
  }

  auto output = OutputFile::create_at(
      dir->fd.get(), dir->path, path_from_utf8(name),
      *existing ? std::optional<std::uint32_t>((*existing)->st_mode & 0777) : std::nullopt);
  if (!output) return fail_output(output.error());
  // The packager counts the bytes of both passes (2n for n bytes): half of
  // each pass counts, so the entry ends at its size.
  const drm::ProgressFn packaging =
      reached ? drm::ProgressFn([&](std::uint64_t done) { reached(done / 2); })
              : drm::ProgressFn();
  if (auto packaged = packager.package(*input, output->output(), workspace, packaging, &*opened);
      !packaged) {
    result.service = service_reply(packaged.error());
    result.cause = packaged.error().reason();
    return fail_output(packaged.error());
  }
  result.service = ServiceReply::Answered;
  // The identifier is in the header just written.
  if (auto at = output->file().seek(0); at) {
    if (auto header = drm::read_header(output->file())) {
      result.identifier = header->content_id.text();
    }
  }
  // Once more right before the output takes its name: nothing that cannot
  // be replaced, and not the input, may have been put there meanwhile.
  if (auto again = replaceable(*dir, name, *opened); !again) return fail_at_output(again.error());
  if (result.identifier) {
    (void)keep_record(output->file().descriptor(), *opened, packager.app_id(), *result.identifier);
  }
  if (auto committed = output->commit(); !committed) return fail_output(committed.error());
  return finish(Status::Done);
}

}  // namespace zorv::batch
