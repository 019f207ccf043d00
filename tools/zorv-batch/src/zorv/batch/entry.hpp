// The work of one manifest entry: find its input, decide whether its output
// is already up to date, and otherwise package it with the same pipeline
// as zorv-pkg, the output written through the output tree's folder handles
// (zorv/batch/tree.hpp) rather than by path.
//
// Every call works on its own files and its own key request; the Packager is
// only read. Calls for different entries may run on different threads at
// the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "drm/error.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"
#include "zorv/batch/tree.hpp"

namespace zorv::batch {

enum class Status {
  Done,     // packaged now
  Failed,   // refused or packaging failed; `error` says why
  Skipped,  // the output was already up to date: no key request, no write
  Missing,  // no regular file at the input path (verify: or at the output path)
  // Only from verify:
  Verified,  // the output decrypts to exactly the input, under the input's identifier
  Mismatch,  // the output is not the protected form of the input; `error` says how
  // Never started: the batch stopped early; `error` holds the reason.
  Cancelled,
  // Only from status: what run would do.
  New,       // no output yet
  Changed,   // an output that is not the up-to-date protected form of the input
  UpToDate,  // run would skip it
};

// "done", "failed", "skipped", "missing", "verified", "mismatch",
// "cancelled", "new", "changed", "up-to-date": the report's words.
std::string_view status_name(Status status);
std::optional<Status> status_from_name(std::string_view name);

// What the key service made of an entry's key request, as far as deciding
// whether the batch can go on is concerned.
enum class ServiceReply {
  NotAsked,     // no request, or it failed before reaching the network
  Answered,     // a reply came: a key, or a refusal that concerns this file alone
  Refused,      // 401: the API key is wrong, so every later entry would fail too
  Unreachable,  // the request could not be sent or no reply came
};

// The ServiceReply behind a failure: what a DrmError inside it says.
inline ServiceReply service_reply(const drm::IoError& error) {
  const drm::DrmError* failure = error.drm_error();
  if (failure == nullptr) return ServiceReply::NotAsked;
  if (std::holds_alternative<drm::Unauthorized>(failure->value)) return ServiceReply::Refused;
  if (const auto* http = std::get_if<drm::HttpError>(&failure->value);
      http != nullptr && http->kind == drm::HttpErrorKind::Request) {
    return ServiceReply::Unreachable;
  }
  return ServiceReply::Answered;
}

struct EntryResult {
  std::string path;  // the manifest entry as written
  Status status = Status::Failed;
  // Why, for Failed, Mismatch and Cancelled; which side, for verify's Missing.
  std::string error;
  // Mismatch only, when the contents were compared: the first byte of the
  // input that the output's plaintext does not reproduce.
  std::optional<std::uint64_t> offset;
  ServiceReply service = ServiceReply::NotAsked;
  // Why the key service gave no reply, when that is what failed the entry
  // ("connection refused", "timed out while connecting", ...).
  std::string cause;
  std::optional<std::string> identifier;  // text form, when known
  std::uint64_t bytes = 0;                // the input's size, when it exists
  double seconds = 0;                     // wall time spent on the entry
};

// Completes `result` with `status`, `error` and the wall time since `start`,
// and returns it.
EntryResult finish_entry(EntryResult& result, Status status, std::string error,
                         std::chrono::steady_clock::time_point start);

// The text of a failure of the output side, `output "<path>": <what>`: it
// names the output, so that a report says which side is at fault.
std::string output_text(const std::filesystem::path& output, std::string_view what);

// The text an entry fails with when its output would be reached through a
// symbolic link inside the output directory.
inline constexpr std::string_view kLinkedOutputText =
    "output path passes through a symbolic link";

// The identifier of the output `name` in `dir` when it is the whole
// protected form of `input` (`input_size` bytes, read from its start) under
// `app_id`: a regular file (no link followed) of kHeaderSize + input_size
// bytes whose header parses and names content_digest(input, app_id).
// Nothing when the output is absent, damaged, of another content or another
// application, or cannot be read. Costs one digest pass over the input, and
// none when size or header already differ. Fails only when the input cannot
// be read. Reads into `buffer` when one is given; `progress` is told the
// bytes hashed so far.
std::expected<std::optional<drm::ContentId>, drm::IoError> current_identifier(
    drm::Input& input, std::uint64_t input_size, const TreeDir& dir, std::string_view name,
    std::string_view app_id, std::span<std::uint8_t> buffer = {},
    const drm::ProgressFn& progress = {});

// Does all of one entry: the input <root>/<rel>, the output <out>/<rel> with
// its missing parent directories created, every folder below `out` (the
// run's one handle of --out) reached through the handle of the one above it
// (zorv/batch/tree.hpp). An existing
// output is replaced by rename, never written in place; one that is not a
// regular file fails the entry with drm::kNotRegularFileText. Never throws
// for a file's sake; every outcome is in the result. `workspace` is the
// calling worker's own: its chunk buffer and its kept-alive connection to
// the key service. `input_opened`, when given, is called once the input is
// open and before anything below `out` is looked at: tests change the
// output tree there, as another process could. Unless `checksum`, an
// output whose record (zorv/batch/quick_check.hpp) still matches the input
// is skipped before the input is opened; every output written or found up
// to date by hashing gets a record. `reached`, when given, is told after
// each read how many of the input's bytes count as done: half of each pass
// over it (the hash, then the encryption), so that they end at its size; a
// pass that starts over may tell less than before. `folders`, when given,
// is the calling worker's kept folder (FolderCache), used for the record
// check alone.
EntryResult process_entry(const drm::Packager& packager, drm::Workspace& workspace,
                          const std::filesystem::path& root, const TreeDir& out,
                          std::string_view entry, const std::function<void()>& input_opened = {},
                          bool checksum = false, const drm::ProgressFn& reached = {},
                          FolderCache* folders = nullptr);

}  // namespace zorv::batch
