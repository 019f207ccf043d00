// The work of one manifest entry: find its input, decide whether its output
// is already up to date, and otherwise package it with the same per-file
// step as zorv-pkg.
//
// Every call works on its own files and its own key request; the Packager is
// only read. Calls for different entries may run on different threads at
// the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drm/error.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"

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
};

// "done", "failed", "skipped", "missing", "verified", "mismatch",
// "cancelled": the report's words.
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
  std::optional<std::string> identifier;  // text form, when known
  std::uint64_t bytes = 0;                // the input's size, when it exists
  double seconds = 0;                     // wall time spent on the entry
};

// The text an entry fails with when its output would be reached through a
// symbolic link inside the output directory.
inline constexpr std::string_view kLinkedOutputText =
    "output path passes through a symbolic link";

// The identifier of `output` when it is the whole protected form of `input`
// (`input_size` bytes) under `app_id`: its size is kHeaderSize + input_size,
// its header parses, and the header's identifier equals
// content_digest(input, app_id). Nothing when the output is absent, damaged,
// of another content or another application, or cannot be read. Costs one
// digest pass over the input, and none when size or header already differ.
// Fails only when the input cannot be opened or read.
std::expected<std::optional<drm::ContentId>, drm::IoError> current_identifier(
    const std::filesystem::path& input, std::uint64_t input_size,
    const std::filesystem::path& output, std::string_view app_id);

// Does all of one entry: the input <root>/<rel>, the output <out>/<rel> with
// its missing parent directories created. Never throws for a file's sake;
// every outcome is in the result.
EntryResult process_entry(const drm::Packager& packager, const std::filesystem::path& root,
                          const std::filesystem::path& out, std::string_view entry);

}  // namespace zorv::batch
