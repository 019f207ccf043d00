// Reading protected files back: headers and decrypt-and-verify. The files
// are made here with OpenSSL directly (identifier and payload), so the
// reader is checked against the format rather than against the packager.

#include "drm/protected_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drm/derive.hpp"
#include "oracle.hpp"
#include "temp_dir.hpp"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::pattern_bytes;
using test::sha256_of;

// The whole protected file of `content` under `app_id` and `content_key`.
Bytes protect(const Bytes& content, std::string_view app_id, const Bytes& content_key) {
  // The identifier depends on both the plaintext and `app_id`, so a change to either gives a file
  // whose header no longer agrees with what a reader recomputes.
  Bytes file = *Header{ContentId(sha256_of(content, app_id))}.to_bytes();
  const Bytes payload = [&] {
    // Key and IV both come from `content_key`, so nothing about the IV has to be stored in the
    // file. Counter mode adds no padding: the payload is as long as `content`, and empty content
    // leaves a file of just the header.
    const KeyMaterial material = derive_key_iv(content_key);
    return test::aes128_ctr(material.key(), material.iv(), content);
  }();
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

// Bytes in memory, read in pieces of at most `piece` bytes.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(Bytes data, std::size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    // The smallest of three limits wins. With `piece_` 7 and a large buffer, 30 bytes arrive as 7,
    // 7, 7, 7 and 2, and then 0 marks the end. The subtraction is unsigned, so it relies on `pos_`
    // not passing the end; `n` never exceeds what is left.
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) override {
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }
  // Always an error, so these tests pass only with a reader that manages without the file's size
  // or other metadata.
  std::expected<FileStat, IoError> stat() const override {
    return std::unexpected(IoError::from_kind(ErrorKind::Uncategorized));
  }

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

const Bytes kContentKey = pattern_bytes(16, 77);

struct Decrypted {
  std::expected<Verification, IoError> result;
  // Whatever reached the sink, kept even when `result` is an error.
  Bytes plaintext;
};

// `chunk_size` 0 lets decrypt_payload read into a buffer of its own.
Decrypted decrypt(const Bytes& file, std::optional<std::string_view> app_id,
                  const Bytes& content_key = kContentKey, std::size_t piece = SIZE_MAX,
                  std::size_t chunk_size = 0) {
  MemoryInput in(file, piece);
  // Must run before decrypt_payload on the same input, because it leaves the position at the first
  // payload byte.
  auto header = read_header(in);
  EXPECT_TRUE(header.has_value());
  Decrypted out;
  const PlaintextSink sink = [&out](std::span<const std::uint8_t> chunk)
      -> std::expected<void, IoError> {
    // The bytes are copied because a span owns nothing and is used here only during the call.
    out.plaintext.insert(out.plaintext.end(), chunk.begin(), chunk.end());
    return {};
  };
  if (chunk_size == 0) {
    out.result = decrypt_payload(in, *header, derive_key_iv(content_key), app_id, sink);
  } else {
    // The buffer is only borrowed through its span, so it has to live until decrypt_payload
    // returns.
    ChunkBuffer buffer(chunk_size);
    out.result =
        decrypt_payload(in, *header, derive_key_iv(content_key), app_id, sink, buffer.span());
  }
  return out;
}

TEST(DecryptPayload, RoundTripsEverySizeThatMatters) {
  // Empty, shorter than a block, chunk boundaries, several chunks; read in
  // whole chunks and in pieces that end inside blocks.
  // Also through a caller's buffer of a size that cuts blocks (7), and one
  // larger than the whole file.
  for (const std::size_t size : {0UZ, 1UZ, 15UZ, kChunkSize - 1, kChunkSize, kChunkSize + 1, 40'000UZ}) {
    // 1,000 is 62 blocks of 16 bytes plus 8, so such a read stops in the middle of a block and the
    // keystream must carry on from there.
    for (const std::size_t piece : {SIZE_MAX, 1'000UZ}) {
      for (const std::size_t chunk_size : {0UZ, 7UZ, 65'536UZ + 3}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", piece " + std::to_string(piece) +
                     ", buffer " + std::to_string(chunk_size));
        const Bytes content = pattern_bytes(size, static_cast<std::uint32_t>(size));
        const Bytes file = protect(content, "app-1", kContentKey);
        const auto verified = decrypt(file, "app-1", kContentKey, piece, chunk_size);
        ASSERT_TRUE(verified.result.has_value()) << verified.result.error().text();
        EXPECT_EQ(*verified.result, Verification::Verified);
        // Compared inside EXPECT_TRUE so that a failure does not print the byte vectors.
        EXPECT_TRUE(verified.plaintext == content);

        // Without an application there is no identifier to recompute. The plaintext must still
        // come out whole, but the outcome has to say that it was not checked.
        const auto unchecked = decrypt(file, std::nullopt, kContentKey, piece, chunk_size);
        ASSERT_TRUE(unchecked.result.has_value());
        EXPECT_EQ(*unchecked.result, Verification::NotVerified);
        EXPECT_TRUE(unchecked.plaintext == content);
      }
    }
  }
}

TEST(DecryptPayload, WrongKeyApplicationOrDamageIsAMismatch) {
  const Bytes content = pattern_bytes(20'000, 3);
  const Bytes file = protect(content, "app-1", kContentKey);
  Bytes damaged = file;
  // The offset lies past the header, which therefore still parses. In counter mode one flipped bit
  // alters just the same bit of the plaintext, so nothing but the digest can reveal it.
  damaged[kHeaderSize + 12'345] ^= 0x01;
  const struct {
    const char* name;
    Bytes file;
    std::string app_id;
    Bytes key;
  } cases[] = {
      {"wrong key", file, "app-1", pattern_bytes(16, 78)},
      {"other application", file, "app-2", kContentKey},
      {"damaged payload", damaged, "app-1", kContentKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decrypt(c.file, c.app_id, c.key);
    ASSERT_FALSE(got.result.has_value());
    // All three causes give the same text, since a digest that differs does not tell which input
    // was wrong.
    EXPECT_EQ(got.result.error().text(), kMismatchText);
  }
}

TEST(DecryptPayload, SinkFailureStopsAndIsReturned) {
  // Three chunks of content leave more to deliver after the first failure, so a loop that ignored
  // the sink's error would push `calls` above 1.
  const Bytes file = protect(pattern_bytes(3 * kChunkSize, 5), "app-1", kContentKey);
  MemoryInput in(file);
  auto header = read_header(in);
  ASSERT_TRUE(header.has_value());
  int calls = 0;
  const auto got = decrypt_payload(in, *header, derive_key_iv(kContentKey), "app-1",
                                   [&calls](std::span<const std::uint8_t>) -> std::expected<void, IoError> {
                                     ++calls;
                                     return std::unexpected(IoError::write_zero());
                                   });
  ASSERT_FALSE(got.has_value());
  // The sink's own error must come back, not a mismatch from the digest of a partial payload.
  EXPECT_EQ(got.error().kind(), ErrorKind::WriteZero);
  EXPECT_EQ(calls, 1);
}

TEST(ReadHeader, NoHeaderAndBrokenHeaderAreToldApart) {
  const Bytes good = protect(pattern_bytes(100, 9), "app-1", kContentKey);
  Bytes bad_version = good;
  // The bytes before this one stay intact, so the file still counts as having a header and the
  // error must be the parser's own.
  bad_version[11] = 2;
  const struct {
    const char* name;
    Bytes file;
    bool no_header;  // kNoHeaderText rather than the parser's detail
  } cases[] = {
      {"empty file", {}, true},
      {"a video's first bytes", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}, true},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 30), false},
      {"wrong version", bad_version, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small pieces make the header arrive over several reads, so a short read must not be taken
    // for the end of the file. The 30-byte case really ends early, 10 bytes into the identifier
    // that starts at offset 20.
    MemoryInput in(c.file, 7);
    const auto header = read_header(in);
    ASSERT_FALSE(header.has_value());
    if (c.no_header) {
      EXPECT_EQ(header.error().text(), kNoHeaderText);
    } else {
      EXPECT_NE(header.error().text(), kNoHeaderText);
      EXPECT_FALSE(header.error().text().empty());
    }
  }
  // A whole header, read in 7-byte pieces, leaves the input at the payload.
  MemoryInput in(good, 7);
  const auto header = read_header(in);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(std::equal(header->content_id.bytes().begin(), header->content_id.bytes().end(),
                         good.begin() + 20));
  std::array<std::uint8_t, 1> next{};
  // A read error becomes 0 here and fails the assertion, so `next` is compared only after a byte
  // has arrived.
  ASSERT_EQ(in.read(next).value_or(0), 1U);
  // Had read_header taken one byte too many, this would be the byte at kHeaderSize + 1, and
  // decryption would start out of step with the keystream.
  EXPECT_EQ(next[0], good[kHeaderSize]);
}

}  // namespace
}  // namespace drm
