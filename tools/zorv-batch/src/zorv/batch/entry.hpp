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
#include <span>
#include <string>
#include <string_view>

#include "drm/error.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"

namespace zorv::batch {

enum class Status {
  Done,     // packaged now
  Failed,   // refused or packaging failed; `error` says why
  Skipped,  // the output was already up to date: no key request, no write
  Missing,  // no regular file at the input path
};

// "done", "failed", "skipped", "missing": the report's words.
std::string_view status_name(Status status);
std::optional<Status> status_from_name(std::string_view name);

struct EntryResult {
  std::string path;  // the manifest entry as written
  Status status = Status::Failed;
  std::string error;                      // Failed only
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
// Fails only when the input cannot be opened or read. Reads into `buffer`
// when one is given.
std::expected<std::optional<drm::ContentId>, drm::IoError> current_identifier(
    const std::filesystem::path& input, std::uint64_t input_size,
    const std::filesystem::path& output, std::string_view app_id,
    std::span<std::uint8_t> buffer = {});

// Does all of one entry: the input <root>/<rel>, the output <out>/<rel> with
// its missing parent directories created. Never throws for a file's sake;
// every outcome is in the result. `workspace` is the calling worker's own:
// its chunk buffer and its kept-alive connection to the key service.
EntryResult process_entry(const drm::Packager& packager, drm::Workspace& workspace,
                          const std::filesystem::path& root, const std::filesystem::path& out,
                          std::string_view entry);

}  // namespace zorv::batch
