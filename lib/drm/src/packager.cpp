// The packaging pipeline: digest pass, key request, header, then the input
// streamed through AES-128-CTR into the output, one chunk at a time.
//
// Memory stays flat whatever the file size: each pass reads into one chunk
// buffer (kChunkSize, or a Workspace's of its own size, used by both
// passes), and encryption works in place inside it.

#include "drm/packager.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "drm/derive.hpp"
#include "drm/header.hpp"
#include "drm/internal_fault.hpp"

namespace drm {
namespace {

using Chunk = std::array<std::uint8_t, kChunkSize>;

struct DigestPass {
  Digest digest;
  std::uint64_t bytes_read = 0;
};

void report(const ProgressFn& progress, std::uint64_t bytes_done) {
  if (progress) progress(bytes_done);
}

// SHA-256 over the rest of `in`, then over `app_id`; also counts the input
// bytes so that the encryption pass can be held against it.
std::expected<DigestPass, IoError> digest_pass(Input& in, std::string_view app_id,
                                               std::span<std::uint8_t> buffer,
                                               const ProgressFn& progress) {
  Sha256 sha;
  DigestPass pass;
  for (;;) {
    auto n = in.read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    pass.bytes_read += *n;
    report(progress, pass.bytes_read);
    if (*n == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  // The identifier's UTF-8 bytes as they are: no separator, length or NUL.
  sha.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(app_id.data()),
                                           app_id.size()));
  pass.digest = sha.finish();
  return pass;
}

// What the file's status says about its content between the passes.
enum class ContentState { Same, Changed, Unsure };

ContentState content_state(const std::optional<FileStat>& before,
                           const std::optional<FileStat>& after) {
  // An input that cannot report its status is judged by the byte counts alone.
  if (!before || !after) return ContentState::Same;
  if (before->size != after->size || before->mtime_ns != after->mtime_ns) {
    return ContentState::Changed;
  }
  // The change time catches a rewrite that set the modification time back
  // (which any user can do; no user can set the change time), but it also
  // moves on chmod, touch -a or a new link, which leave the content alone.
  return before->ctime_ns == after->ctime_ns ? ContentState::Same : ContentState::Unsure;
}

// The input's status where it can tell (see content_state).
std::optional<FileStat> status_of(const Input& in) {
  auto st = in.stat();
  if (!st) return std::nullopt;
  return *st;
}

}  // namespace

std::expected<Digest, IoError> content_digest(Input& in, std::string_view app_id,
                                              const ProgressFn& progress) {
  Chunk buffer{};
  return content_digest(in, app_id, buffer, progress);
}

std::expected<Digest, IoError> content_digest(Input& in, std::string_view app_id,
                                              std::span<std::uint8_t> buffer,
                                              const ProgressFn& progress) {
  auto pass = digest_pass(in, app_id, buffer, progress);
  if (!pass) return std::unexpected(std::move(pass.error()));
  return pass->digest;
}

Workspace::Workspace(std::size_t chunk_size, const ClientSettings& settings)
    : buffer_(chunk_size > 0 ? chunk_size
                             : throw std::invalid_argument("a chunk size of 0 bytes")),
      client_(settings) {}

Packager::Packager(std::string app_id, std::string app_key, std::string env,
                   ClientSettings settings)
    : app_id_(std::move(app_id)),
      app_key_(std::move(app_key)),
      env_(std::move(env)),
      settings_(std::move(settings)) {}

Packager::~Packager() { cleanse(app_key_.data(), app_key_.size()); }

namespace {

// The pipeline, reading into `digest_buffer` for the first pass and
// `stream_buffer` for the second (they may be one buffer). `fetch_key` is
// called once, after the rewind, with the identifier text; it makes the
// key request. `opened`, when given, stands for the input's status at the
// start.
template <typename FetchKey>
std::expected<std::uint64_t, IoError> run_pipeline(Input& in, Output& out,
                                                   std::string_view app_id,
                                                   std::span<std::uint8_t> digest_buffer,
                                                   std::span<std::uint8_t> stream_buffer,
                                                   FetchKey&& fetch_key,
                                                   const ProgressFn& progress,
                                                   const FileStat* opened) {
  // Taken before the first byte is read: the header names the content the
  // digest pass saw, so the payload must come from that same content.
  const std::optional<FileStat> before = opened ? std::optional<FileStat>(*opened) : status_of(in);

  auto digested = digest_pass(in, app_id, digest_buffer, progress);
  if (!digested) return std::unexpected(std::move(digested.error()));
  const std::uint64_t digest_bytes = digested->bytes_read;
  ContentId content_id(digested->digest);

  if (auto pos = in.seek(0); !pos) return std::unexpected(std::move(pos.error()));

  auto content_key = fetch_key(content_id);
  if (!content_key) return std::unexpected(IoError::from(std::move(content_key.error())));

  const KeyMaterial material = derive_key_iv(content_key->bytes());
  AesCtr cipher(material);

  std::uint64_t total = 0;
  auto header = Header{std::move(content_id), kHeaderVersion}.to_bytes();
  // A 32-byte identifier is far below the box size limit.
  if (!header) throw InternalFault("header of a 32-byte content identifier refused");
  if (auto w = write_all(out, *header); !w) return std::unexpected(std::move(w.error()));
  total += header->size();

  const std::span<std::uint8_t> buffer = stream_buffer;
  std::uint64_t stream_bytes = 0;
  for (;;) {
    auto n = in.read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    stream_bytes += *n;
    report(progress, digest_bytes + stream_bytes);
    if (*n == 0) break;
    const std::span<std::uint8_t> block(buffer.data(), *n);
    if (auto c = cipher.update(block); !c) return std::unexpected(std::move(c.error()));
    if (auto w = write_all(out, block); !w) return std::unexpected(std::move(w.error()));
    total += *n;
  }
  auto m = cipher.finish(buffer);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto w = write_all(out, std::span<const std::uint8_t>(buffer.data(), *m)); !w) {
    return std::unexpected(std::move(w.error()));
  }
  total += *m;
  out.finished();

  // Had the input changed between the passes, the header would name content
  // that the payload is not, and a success would hide that. Length and
  // modification time catch a rewrite, the byte counts catch a file that
  // grew or shrank even within the clock's granularity. When only the
  // change time moved, the content is hashed once more: a rewrite whose
  // modification time was put back fails, a chmod does not. (Both states
  // come from the one open descriptor, so its device and inode cannot
  // differ; where the path points now does not matter to what was read.)
  bool changed = digest_bytes != stream_bytes;
  if (!changed) {
    const ContentState state = content_state(before, status_of(in));
    changed = state == ContentState::Changed;
    if (state == ContentState::Unsure) {
      if (auto pos = in.seek(0); !pos) return std::unexpected(std::move(pos.error()));
      auto again = digest_pass(in, app_id, digest_buffer, {});
      if (!again) return std::unexpected(std::move(again.error()));
      changed = again->digest != digested->digest || again->bytes_read != digest_bytes;
    }
  }
  if (changed) {
    return std::unexpected(IoError::other("input changed while it was being packaged"));
  }
  return total;
}

}  // namespace

std::expected<std::uint64_t, IoError> Packager::package(Input& in, Output& out,
                                                        const ProgressFn& progress,
                                                        const FileStat* opened) const {
  // One zero-filled kChunkSize buffer per pass, and a client of this file's
  // own, built after the rewind and released with the file.
  Chunk digest_buffer{};
  Chunk stream_buffer{};
  std::optional<HttpClient> client;
  return run_pipeline(
      in, out, app_id_, digest_buffer, stream_buffer,
      [&](const ContentId& id) {
        client.emplace(build_http_client(settings_));
        const std::string id_text = id.text();
        return request_content_key(*client, app_id_, app_key_, env_, id_text);
      },
      progress, opened);
}

std::expected<std::uint64_t, IoError> Packager::package(Input& in, Output& out,
                                                        Workspace& workspace,
                                                        const ProgressFn& progress,
                                                        const FileStat* opened) const {
  return run_pipeline(
      in, out, app_id_, workspace.buffer(), workspace.buffer(),
      [&](const ContentId& id) {
        const std::string id_text = id.text();
        return request_content_key(workspace.client(), app_id_, app_key_, env_, id_text);
      },
      progress, opened);
}

}  // namespace drm
