/*
 * Reads a protected file in two steps on one input: parse the header at the front, then decrypt
 * what follows and compare its digest with the content identifier in the header. Nothing here
 * seeks, so read_header must run first and leave the input at the payload. Plaintext goes to the
 * sink chunk by chunk, before the final comparison, so the sink's data counts as verified only
 * once Verified is returned.
 */
#include "drm/protected_file.hpp"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "drm/internal_fault.hpp"

namespace drm {

std::expected<Header, IoError> read_header(Input& in) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::size_t got = 0;
  // Reads may return fewer bytes than asked; only 0 means the end.
  while (got < bytes.size()) {
    auto n = in.read(std::span(bytes).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // A file without the header's type at its place is no protected file at
  // all, and the parser's reason (a box size that is really the first bytes
  // of a video, say) would only puzzle; the detail is for files that start
  // like one.
  if (got < 8 || std::memcmp(bytes.data() + 4, "zorv", 4) != 0) {
    return std::unexpected(IoError::other(kNoHeaderText));
  }
  auto header = parse_header(std::span<const std::uint8_t>(bytes.data(), got));
  if (!header) return std::unexpected(IoError::other(header.error()));
  return std::move(*header);
}

std::expected<Verification, IoError> decrypt_payload(Input& in, const Header& header,
                                                     const KeyMaterial& material,
                                                     std::optional<std::string_view> app_id,
                                                     const PlaintextSink& sink,
                                                     const ProgressFn& progress) {
  ChunkBuffer buffer(kChunkSize);
  return decrypt_payload(in, header, material, app_id, sink, buffer.span(), progress);
}

std::expected<Verification, IoError> decrypt_payload(Input& in, const Header& header,
                                                     const KeyMaterial& material,
                                                     std::optional<std::string_view> app_id,
                                                     const PlaintextSink& sink,
                                                     std::span<std::uint8_t> buffer,
                                                     const ProgressFn& progress) {
  // A read into an empty span could only return 0, which the loop below would take for the end of
  // the payload.
  if (buffer.empty()) throw InternalFault("decryption with an empty chunk buffer");
  const auto take = [&sink](std::span<const std::uint8_t> chunk) -> std::expected<void, IoError> {
    if (sink) return sink(chunk);
    return {};
  };
  AesCtr cipher(material);
  Sha256 digest;
  std::uint64_t decrypted = 0;
  for (;;) {
    auto n = in.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    decrypted += *n;
    if (progress) progress(decrypted);
    const auto chunk = buffer.first(*n);
    if (auto done = cipher.update(chunk); !done) return std::unexpected(done.error());
    // Decryption has overwritten the chunk in place by now; the identifier is a digest of
    // plaintext, so hashing must follow the cipher.
    digest.update(chunk);
    if (auto taken = take(chunk); !taken) return std::unexpected(taken.error());
  }
  auto tail = cipher.finish(buffer);
  if (!tail) return std::unexpected(tail.error());
  if (*tail > 0) {
    const auto chunk = buffer.first(*tail);
    digest.update(chunk);
    if (auto taken = take(chunk); !taken) return std::unexpected(taken.error());
  }

  if (!app_id) return Verification::NotVerified;
  // The identifier's bytes go in last and without a separator, the same order digest_pass uses
  // when packaging.
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(app_id->data()), app_id->size()));
  const Digest actual = digest.finish();
  if (ContentId(actual) != header.content_id) return std::unexpected(IoError::other(kMismatchText));
  return Verification::Verified;
}

}  // namespace drm
