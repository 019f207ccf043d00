/*
 * Checks that each protected output still decrypts to the bytes of its input, writing the
 * plaintext nowhere. verify_entry locates both files, hashes the input and compares the identifier
 * with the one in the output's header; only when they agree does it ask the key service for the
 * key and compare the decrypted chunks with the input. Differing content ends as a mismatch, an
 * absent file as missing, and read or service errors as failed. run_verify gives this work to
 * run_shard, with settings shared by the workers and a connection and folder cache kept per
 * thread.
 */
#include "zorv/batch/verify.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "drm/derive.hpp"
#include "drm/file.hpp"
#include "drm/protected_file.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/status.hpp"
#include "zorv/batch/workers.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

namespace {

// Reads until `buffer` is full or the input ends; the bytes read.
std::expected<std::size_t, drm::IoError> read_full(drm::Input& in, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // A single read may give fewer bytes than asked for, so a short count from here means that the
  // input has ended, not that a read came up short.
  while (got < buffer.size()) {
    auto n = in.read(buffer.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

EntryResult verify_entry(const VerifyContext& context, const fs::path& root, const TreeDir& out,
                         std::string_view entry, drm::HttpClient* kept_client,
                         const drm::ProgressFn& reached, FolderCache* folders) {
  const auto start = std::chrono::steady_clock::now();
  EntryResult result;
  result.path = entry;
  const auto finish = [&](Status status, std::string error = {}) {
    return finish_entry(result, status, std::move(error), start);
  };

  const auto relative = relative_path(entry);
  if (!relative) return finish(Status::Failed, relative.error());
  const fs::path input = root / path_from_utf8(*relative);
  const fs::path output = out.path / path_from_utf8(*relative);

  const auto input_stat = drm::stat_path(input);
  if (!input_stat || input_stat->type != drm::FileType::Regular) {
    return finish(Status::Missing, "no input file");
  }
  // This size also sets the buffers and the progress figures, but the comparison finds the input's
  // end by reading.
  result.bytes = input_stat->size;
  // The output through the run's handle of --out, folder by folder; nothing
  // is created.
  const std::vector<std::string_view> names = path_components(*relative);
  const std::string name(names.back());
  FolderCache once;
  auto dir = (folders != nullptr ? *folders : once)
                 .open(out, std::span(names).first(names.size() - 1), false);
  if (!dir) {
    // A plain file where a folder should be also means that no output can exist at this path, so
    // both cases count as missing; other errors fail the entry.
    if (dir.error().kind() == drm::ErrorKind::NotFound ||
        dir.error().kind() == drm::ErrorKind::NotADirectory) {
      return finish(Status::Missing, output_text(output, "no such file"));
    }
    return finish(Status::Failed, output_text(output, dir.error().text()));
  }
  const auto output_stat = stat_at(**dir, name);
  if (!output_stat) return finish(Status::Failed, output_text(output, output_stat.error().text()));
  if (!*output_stat) return finish(Status::Missing, output_text(output, "no such file"));
  if (S_ISLNK((*output_stat)->st_mode)) {
    return finish(Status::Failed, output_text(output, kLinkedOutputText));
  }
  if (!S_ISREG((*output_stat)->st_mode)) {
    return finish(Status::Failed, output_text(output, "not a regular file"));
  }

  // The name may have been replaced since stat_at, so the open refuses links and checks the file
  // type again.
  auto protected_file = open_regular_at(**dir, name);
  if (!protected_file) return finish(Status::Failed, output_text(output, protected_file.error().text()));
  auto header = drm::read_header(*protected_file);
  if (!header) {
    // An error with a system code means that the file could not be read, which says nothing about
    // its content; without one, the content itself is not a usable header, and that is a mismatch.
    if (header.error().os_code()) {
      return finish(Status::Failed, output_text(output, header.error().text()));
    }
    return finish(Status::Mismatch, output_text(output, header.error().text()));
  }

  auto plain = drm::File::open_read_regular(input);
  if (!plain) return finish(Status::Failed, plain.error().text());
  // Two buffers, the output's plaintext and the input beside it, no larger
  // than the file needs.
  const std::uint64_t most = std::max<std::size_t>(context.chunk_size, 4096);
  // The bound above is at least 4096, as clamp needs its upper limit no lower than its lower one.
  // With a context chunk size of 1 MiB, a 10-byte input gets 4096 bytes, one of 100000 bytes gets
  // 100000, and one of 5 MiB gets 1 MiB.
  const auto chunk_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(input_stat->size, 4096, most));
  drm::ChunkBuffer decrypted_chunk(chunk_size);
  drm::ChunkBuffer input_chunk(chunk_size);
  // Half of each pass over the input counts: the hash, then the comparison.
  const drm::ProgressFn hashed =
      reached ? drm::ProgressFn([&](std::uint64_t done) { reached(done / 2); })
              : drm::ProgressFn();
  // input_chunk is scratch space for the hash here and holds the input's side of the comparison
  // later; the two uses do not overlap.
  auto digest = drm::content_digest(*plain, context.app_id, input_chunk.span(), hashed);
  if (!digest) return finish(Status::Failed, digest.error().text());
  const drm::ContentId id(*digest);
  result.identifier = id.text();
  // Settled before the key service is asked, so an output made from other content costs no
  // request.
  if (id != header->content_id) {
    return finish(Status::Mismatch,
                  output_text(output, "its header names the content " + header->content_id.text() +
                                          ", not the input's"));
  }

  // The identifier is the input's: asking for its key creates none that the
  // catalogue does not hold already.
  std::optional<drm::HttpClient> own_client;
  if (kept_client == nullptr) own_client.emplace(drm::build_http_client(context.client));
  drm::HttpClient& client = kept_client != nullptr ? *kept_client : *own_client;
  auto key = drm::request_content_key(client, context.app_id, context.app_key, context.env,
                                      result.identifier.value());
  if (!key) {
    const drm::IoError error = drm::IoError::from(std::move(key.error()));
    // The worker loop's callback counts the unreachable replies and keeps the last cause for the
    // closing line, so both are set before the entry finishes.
    result.service = service_reply(error);
    result.cause = error.reason();
    return finish(Status::Failed, error.text());
  }
  result.service = ServiceReply::Answered;
  const drm::KeyMaterial material = drm::derive_key_iv(key->bytes());

  // Hashing has read the input to its end; without going back, the comparison would find no bytes
  // left.
  if (auto rewound = plain->seek(0); !rewound) return finish(Status::Failed, rewound.error().text());
  // The plaintext against the input, chunk by chunk; the first difference
  // ends the decryption. Equal bytes under an identifier that is the
  // input's digest make the decryption's own digest check redundant, so it
  // is not asked for.
  std::uint64_t offset = 0;
  // The sink can stop the decryption only by returning an error, so differs and input_error record
  // which of its two reasons it was.
  std::optional<std::uint64_t> differs;
  std::optional<drm::IoError> input_error;
  const drm::PlaintextSink compare =
      [&](std::span<const std::uint8_t> chunk) -> std::expected<void, drm::IoError> {
    // first() needs a chunk no longer than input_chunk, which is as large as the buffer given to
    // decrypt_payload.
    const auto buffer = input_chunk.span().first(chunk.size());
    auto got = read_full(*plain, buffer);
    if (!got) {
      input_error = got.error();
      return std::unexpected(std::move(got.error()));
    }
    // Only the bytes the input still had are compared, so an input that ends early differs at its
    // end. With offset 8192, a chunk of 4096 and 100 matching bytes left, same is 100 and differs
    // becomes 8292.
    const auto [mine, theirs] = std::mismatch(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got), buffer.begin());
    const auto same = static_cast<std::uint64_t>(mine - chunk.begin());
    if (same < chunk.size()) {
      differs = offset + same;
      return std::unexpected(drm::IoError::other(std::string(kContentMismatchText)));
    }
    offset += chunk.size();
    // Carries on from the hash's half: for an input of 1000 bytes the hash reports up to 500, and
    // after 400 compared bytes this reports 700.
    if (reached) reached(input_stat->size / 2 + offset / 2);
    return {};
  };
  auto decrypted = drm::decrypt_payload(*protected_file, *header, material, std::nullopt, compare,
                                        decrypted_chunk.span());
  // A difference found by the sink also arrives as a failed decryption, so it is excluded here and
  // reported as a mismatch below. Of the real failures, one in reading the input is told apart
  // from one in the output.
  if (!decrypted && !differs) {
    if (input_error) return finish(Status::Failed, input_error->text());
    return finish(Status::Failed, output_text(output, decrypted.error().text()));
  }
  if (!differs) {
    // The output's payload ended; so must the input.
    std::uint8_t byte = 0;
    // The sink sees only as many bytes as the payload has, so a longer input shows up only here: a
    // payload of 8192 bytes against an input of 8200 differs at 8192. This also covers an empty
    // payload.
    auto more = read_full(*plain, std::span<std::uint8_t>(&byte, 1));
    if (!more) return finish(Status::Failed, more.error().text());
    if (*more > 0) differs = offset;
  }
  if (differs) {
    result.offset = differs;
    return finish(Status::Mismatch, std::string(kContentMismatchText));
  }
  return finish(Status::Verified);
}

int run_verify(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
               const zorv::Console& console, const drm::ClientSettings& client) {
  return run_shard(options, Command::Verify, in, out, err, console,
                   [&](const Profile& profile, const fs::path& root,
                       const TreeDir& out_dir) -> EntryWork {
                     // Copies of the returned lambda share this one constant context. The chunk
                     // size is halved because verify_entry holds two buffers at once.
                     auto context = std::make_shared<const VerifyContext>(
                         VerifyContext{profile.id, profile.key, profile.env, client,
                                       worker_chunk_size(options.jobs) / 2});
                     return [context, root, &out_dir](const std::string& entry,
                                                      const drm::ProgressFn& reached) {
                       // One connection to the key service per worker thread,
                       // kept for all its entries, as run keeps one, and the
                       // folder of its last entry.
                       thread_local std::optional<drm::KeepAliveClient> kept;
                       thread_local FolderCache folders;
                       if (!kept) kept.emplace(context->client);
                       return verify_entry(*context, root, out_dir, entry, &kept->http(),
                                           reached, &folders);
                     };
                   });
}

}  // namespace zorv::batch
