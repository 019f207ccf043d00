// The packaging pipeline: one protected file from one open input.
//
// A Packager holds the run's credentials and is only read while packaging,
// so one instance serves every file of a run, from any number of threads at
// once (zorv-batch's workers share one); a Workspace belongs to one thread.
// Every resource of one file (client, content key, key material, cipher
// context, buffers) belongs to that file's package() call and is released
// on every way out of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/file.hpp"
#include "drm/key.hpp"

namespace drm {

// Size of every read of both passes, unless a Workspace chooses another.
inline constexpr std::size_t kChunkSize = 16384;

// Called after every read of both passes with the bytes read so far by both
// passes together (so a file of n bytes ends at 2n).
using ProgressFn = std::function<void(std::uint64_t bytes_done)>;

// SHA-256 over the rest of `in` (read in kChunkSize chunks) followed by the
// bytes of `app_id`. Leaves `in` at its end.
std::expected<Digest, IoError> content_digest(Input& in, std::string_view app_id,
                                              const ProgressFn& progress = {});
// The same, reading into `buffer` (any size but 0): the digest does not
// depend on how the input is cut.
std::expected<Digest, IoError> content_digest(Input& in, std::string_view app_id,
                                              std::span<std::uint8_t> buffer,
                                              const ProgressFn& progress = {});

// What one thread keeps from file to file when it packages many: one chunk
// buffer of the size it chooses, allocated once and used by both passes of
// every file, and a key service client whose connection stays open. Neither
// the identifier nor the key stream depends on the chunk size, so the output
// is the same byte for byte. Memory stays flat whatever the files.
class Workspace {
 public:
  // Throws std::invalid_argument for a chunk size of 0, InternalFault when
  // the HTTP layer cannot be set up.
  Workspace(std::size_t chunk_size, const ClientSettings& settings);

  std::span<std::uint8_t> buffer() { return buffer_.span(); }
  KeepAliveClient& client() { return client_; }

 private:
  ChunkBuffer buffer_;
  KeepAliveClient client_;
};

class Packager {
 public:
  Packager(std::string app_id, std::string app_key, std::string env,
           ClientSettings settings = {});
  ~Packager();  // wipes the application key
  Packager(const Packager&) = delete;
  Packager& operator=(const Packager&) = delete;

  // Writes the protected form of `in` (at offset 0, seekable) to `out` (empty):
  // the header, then AES-128-CTR of the whole input, and tells it finished()
  // after the last byte. Returns the bytes written (52 + input length). Fails
  // with an IoError: the OS's, "write zero", or kind Other wrapping the key
  // request's DrmError or the OpenSSL queue; and kind Other "input changed
  // while it was being packaged" when the input's size or modification time
  // changed between the two passes, or its change time did and hashing it once
  // more gives another digest. `opened`, when given, is the input's status
  // taken after it was opened and before any byte was read (as
  // File::open_read_regular hands back); it stands for the status taken at the
  // start, so the call does not ask again.
  std::expected<std::uint64_t, IoError> package(Input& in, Output& out,
                                                const ProgressFn& progress = {},
                                                const FileStat* opened = nullptr) const;
  // The same, with the chunk buffer and the kept-alive client of
  // `workspace` (whose settings should be this packager's). The key request
  // is made as above, once per file.
  std::expected<std::uint64_t, IoError> package(Input& in, Output& out, Workspace& workspace,
                                                const ProgressFn& progress = {},
                                                const FileStat* opened = nullptr) const;

  const std::string& app_id() const { return app_id_; }
  const std::string& env() const { return env_; }
  const ClientSettings& settings() const { return settings_; }

 private:
  std::string app_id_;
  std::string app_key_;
  std::string env_;
  ClientSettings settings_;
};

}  // namespace drm
