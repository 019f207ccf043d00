// zorv-batch verify: proof that a finished catalogue is what it should be.
//
// For each entry the output must be the protected form of the input: its
// header names the input's identifier (SHA-256 over the input and the
// application id), and its payload, decrypted with the content key the
// service gives for that identifier, equals the input byte for byte. The
// check reads the input twice (digest, then comparison) and the output
// once, a chunk at a time, so memory stays small whatever the file sizes.
// The key is only asked for once the identifier is known to be the input's:
// a verify never makes the service create a key for content that is not in
// the catalogue. Nothing is written.
//
// verify_entry runs on the worker threads at once: they share only the
// VerifyContext, read and never changed while they run.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "drm/crypto.hpp"
#include "drm/key.hpp"
#include "drm/packager.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/run.hpp"
#include "zorv/progress.hpp"

namespace zorv::batch {

// What verifying needs from the profile. Only read; shared by the workers.
struct VerifyContext {
  std::string app_id;
  std::string app_key;
  std::string env;
  drm::ClientSettings client;
  // The size of the two buffers an entry reads into, at most.
  std::size_t chunk_size = 64 * 1024;

  // The API key leaves no copy behind in freed memory.
  ~VerifyContext() { drm::cleanse(app_key.data(), app_key.size()); }
};

// The text of a mismatch found by comparing the contents.
inline constexpr std::string_view kContentMismatchText =
    "the output does not decrypt to the input";

// Verifies one entry: Verified, Mismatch (with the first differing input
// offset when the contents were compared), Missing (no regular file at
// the input or at the output; `error` says which) or Failed (the key
// request or a read failed; failures of the output side name the output).
// Never throws for a file's sake. The output is reached through folder
// handles from `out` down; a link at its place or on the way fails the
// entry. `client`: a kept-alive connection to the key service to ask
// through (a fresh one when none is given). `reached` and `folders` as for
// process_entry: half of each of the two passes over the input counts.
EntryResult verify_entry(const VerifyContext& context, const std::filesystem::path& root,
                         const TreeDir& out, std::string_view entry,
                         drm::HttpClient* client = nullptr, const drm::ProgressFn& reached = {},
                         FolderCache* folders = nullptr);

// The verify subcommand: the same manifest, shards, workers, report, early
// stop, progress and closing summary as run_batch. Returns 0 only when
// every entry verified.
int run_verify(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
               const zorv::Console& console, const drm::ClientSettings& client = {});

}  // namespace zorv::batch
