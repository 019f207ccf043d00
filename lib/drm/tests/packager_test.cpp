// The packaging pipeline end to end against a key service of the test's own
// on loopback. Every protected file is checked with OpenSSL directly: the
// identifier is recomputed and the payload decrypted, independently of the
// library's own digest and cipher code.

#include "drm/derive.hpp"
#include "drm/packager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drm/header.hpp"
#include "key_service.hpp"
#include "oracle.hpp"
#include "temp_dir.hpp"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::aes128_ctr;
using test::pattern_bytes;
using test::read_file;
using test::sha256_of;
using test::TempDir;
using test::write_file;

// Runs the packager on files and in-memory inputs and compares what comes out with digests and
// decryptions computed here. A run reads its input twice, first for the identifier and then, after
// a rewind, for the payload, and the inputs below use that split to stage changes between the
// passes. The fixture owns the key service its packagers talk to. The format check takes the
// content key from that service, and request counts are read from it too, so both depend on which
// runs came before within a test. The failure tests disturb one step, such as a write or the key
// request, and check the resulting error.
constexpr char kApiKey[] = "api-key-for-tests";

// --- Inputs and outputs that misbehave on purpose --------------------------

// Bytes in memory, read in pieces of random size (1 to kChunkSize - 1), so
// that reads end in the middle of 16-byte blocks. The second pass may see
// other content (a file rewritten between the passes), and stat() may report
// a change once the first pass is over.
class MemoryInput final : public Input {
 public:
  // `second` is declared before `first_` and so is initialised first: it copies the content before
  // `first_` moves it away. Swapping the two declarations would make the copy read a moved-from
  // vector.
  explicit MemoryInput(Bytes content, std::uint32_t seed = 1)
      : second(content), first_(std::move(content)), rng_(seed) {}

  Bytes second;                         // content after the rewind
  // Left unset, this and the next field report an unknown status, so a change can then show only
  // in the bytes read.
  std::optional<FileStat> stat_before;  // what stat() says before the rewind
  std::optional<FileStat> stat_after;   // ... and after it

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    const Bytes& data = rewound_ ? second : first_;
    std::uniform_int_distribution<std::size_t> piece(1, kChunkSize - 1);
    const std::size_t n = std::min({buffer.size(), piece(rng_), data.size() - pos_});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  std::expected<std::uint64_t, IoError> seek(std::uint64_t offset) override {
    rewound_ = true;
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }
  std::expected<FileStat, IoError> stat() const override {
    const auto& st = rewound_ ? stat_after : stat_before;
    if (!st) return std::unexpected(IoError::from_kind(ErrorKind::Uncategorized));
    return *st;
  }

 private:
  Bytes first_;
  std::mt19937 rng_;
  std::size_t pos_ = 0;
  bool rewound_ = false;
};

// Collects what is written; accepts at most `max_accept` bytes per call.
class MemoryOutput final : public Output {
 public:
  // A limit of 0 models an output that takes nothing and yet reports no error.
  explicit MemoryOutput(std::size_t max_accept = SIZE_MAX) : max_accept_(max_accept) {}
  Bytes bytes;
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), max_accept_);
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  std::size_t max_accept_;
};

// --- Fixture ------------------------------------------------------------

class PackagerTest : public ::testing::Test {
 protected:
  Packager packager(std::string app_id = "app-1", std::string key = kApiKey) {
    return Packager(std::move(app_id), std::move(key), "local", service_.settings());
  }

  // The protected file of `input` under `app_id`, checked piece by piece.
  void expect_protected(const Bytes& input, std::string_view app_id, const Bytes& output) {
    // The size comes first because the slices below need a whole header in the output. A failed
    // ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(output.size(), kHeaderSize + input.size());
    // Sizes are big-endian and count their own box. The inner box is 4 + 4 + 32 identifier bytes =
    // 40; the outer adds 4 + 4 + 4 in front, giving 52. The identifier therefore fills bytes 20 to
    // 51.
    const Bytes box_sizes_and_types = {0, 0, 0, 52, 'z', 'o', 'r', 'v', 0, 0, 0, 1,
                                       0, 0, 0, 40, 'c', 't', 'i', 'd'};
    EXPECT_TRUE(std::equal(box_sizes_and_types.begin(), box_sizes_and_types.end(), output.begin()));
    const Bytes id(output.begin() + 20, output.begin() + 52);
    EXPECT_EQ(id, sha256_of(input, app_id));

    // The service is asked under the identifier's text form, and its content key is not the cipher
    // key itself: key and IV are both derived from it.
    const KeyMaterial material = derive_key_iv(service_.content_key(ContentId(id).text()));
    const auto payload = std::span<const std::uint8_t>(output).subspan(kHeaderSize);
    EXPECT_TRUE(aes128_ctr(material.key(), material.iv(), payload) == input)
        << "payload does not decrypt to the input";
  }

  // Any application; one content key for every identifier.
  test::FakeKeyService service_{{.api_key = kApiKey, .content_key = pattern_bytes(16, 77)}};
  TempDir dir_;
};

TEST_F(PackagerTest, PackagesFilesOfEverySizeThatMatters) {
  // Nothing at all, less than one cipher block, exactly one chunk (the end shows only on the next
  // read), one byte into a second chunk, and many chunks ending 7 bytes into a block.
  const std::size_t sizes[] = {0, 1, 15, kChunkSize, kChunkSize + 1, 3 * 1024 * 1024 + 7};
  const Packager p = packager();
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("input of " + std::to_string(size) + " bytes");
    const Bytes input = pattern_bytes(size, static_cast<std::uint32_t>(size));
    write_file(dir_ / "in", input);
    auto in = File::open_read(dir_ / "in");
    auto out = File::create(dir_ / "out");
    ASSERT_TRUE(in && out);

    std::vector<std::uint64_t> progress;
    auto total = p.package(*in, *out, [&](std::uint64_t done) { progress.push_back(done); });
    ASSERT_TRUE(total) << total.error().text();
    // The file is read back by path below, so it is closed first and a failure to close counts as
    // a failed run.
    ASSERT_TRUE(out->close());
    EXPECT_EQ(*total, kHeaderSize + size);
    expect_protected(input, "app-1", read_file(dir_ / "out"));

    // An empty input must report progress too; back() below needs at least one entry.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Both passes count towards progress: a 15-byte input ends at 30.
    EXPECT_EQ(progress.back(), 2 * size);

    const auto requests = service_.requests();
    // Requests pile up across the loop, so the last one belongs to the current size.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().app_id, "app-1");
    EXPECT_EQ(requests.back().id_text, ContentId(sha256_of(input, "app-1")).text());
  }
}

TEST_F(PackagerTest, ShortReadsAndShortWritesGiveTheSameFile) {
  const Bytes input = pattern_bytes(5 * kChunkSize + 1234, 9);
  const Packager p = packager();
  // This input also arrives in random pieces, under the default seed. Its output is held to the
  // format once, after which the other runs need only match it byte for byte.
  MemoryInput whole(input);
  MemoryOutput reference;
  ASSERT_TRUE(p.package(whole, reference));
  expect_protected(input, "app-1", reference.bytes);

  for (const std::uint32_t seed : {2u, 3u, 4u}) {
    // A limit of 1 takes a call for each byte. With kChunkSize - 3, a full chunk offered at once
    // leaves 3 bytes over, which must be offered again rather than dropped.
    for (const std::size_t max_accept : {std::size_t{1}, std::size_t{7}, kChunkSize - 3}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", writes of at most " +
                   std::to_string(max_accept));
      MemoryInput choppy(input, seed);
      MemoryOutput slow(max_accept);
      auto total = p.package(choppy, slow);
      ASSERT_TRUE(total) << total.error().text();
      EXPECT_EQ(*total, kHeaderSize + input.size());
      EXPECT_TRUE(slow.bytes == reference.bytes);
    }
  }
}

// Neither the identifier nor the key stream depends on how the input is
// cut: a workspace's chunk size, whether it divides the file and 16 or not,
// changes no byte. One workspace (one buffer, one kept-alive client) serves
// file after file, each with its own key request.
TEST_F(PackagerTest, ChunkSizeOfAWorkspaceChangesNoByte) {
  const Packager p = packager();
  const std::size_t sizes[] = {0, 1, 100'000, 3 * 65536 + 12'345};
  // 7, 4101 and 65539 are not multiples of 16, so chunks end inside cipher blocks. The last two
  // exceed the largest input, 208953 bytes, which then fits into one chunk.
  const std::size_t chunks[] = {7, 4096 + 5, kChunkSize, 65536 + 3, 256 * 1024, 1024 * 1024};
  for (const std::size_t chunk : chunks) {
    Workspace workspace(chunk, service_.settings());
    // The kernel copies into a buffer that starts off a 32-byte boundary at
    // a fraction of the speed.
    const auto start = reinterpret_cast<std::uintptr_t>(workspace.buffer().data());
    EXPECT_EQ(start % ChunkBuffer::kAlignment, 0U);
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
      const Bytes input = pattern_bytes(size, static_cast<std::uint32_t>(size + 5));
      // The reference comes from the overload without a workspace.
      MemoryInput reference_in(input);
      MemoryOutput reference;
      ASSERT_TRUE(p.package(reference_in, reference));

      write_file(dir_ / "in", input);
      auto in = File::open_read(dir_ / "in");
      ASSERT_TRUE(in);
      MemoryOutput out;
      // Counted after the reference run, which makes a request of its own; the difference below is
      // then the workspace run alone.
      const auto before = service_.requests().size();
      std::uint64_t last_progress = 0;
      auto total = p.package(*in, out, workspace, [&](std::uint64_t done) { last_progress = done; });
      ASSERT_TRUE(total) << total.error().text();
      EXPECT_EQ(*total, kHeaderSize + size);
      EXPECT_EQ(last_progress, 2 * size);
      EXPECT_TRUE(out.bytes == reference.bytes);
      EXPECT_EQ(service_.requests().size(), before + 1);

      // Packaging has read the file to its end. Without this rewind the digest would cover no
      // content, just the application id.
      ASSERT_TRUE(in->seek(0));
      // The digest borrows the buffer the packager has just used, so bytes left in it must not
      // leak into the result.
      auto digest = content_digest(*in, "app-1", workspace.buffer());
      ASSERT_TRUE(digest);
      EXPECT_TRUE(Bytes(digest->begin(), digest->end()) == sha256_of(input, "app-1"));
    }
  }
}

// An output that keeps accepting 0 bytes would hold a plain retry loop forever, so a zero-byte
// write has to end the run as an error.
TEST_F(PackagerTest, WriteThatAcceptsNothingFailsWithWriteZero) {
  MemoryInput in(pattern_bytes(100));
  MemoryOutput stuck(0);
  auto total = packager().package(in, stuck);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text(), "write zero");
  EXPECT_EQ(total.error().kind(), ErrorKind::WriteZero);
}

TEST_F(PackagerTest, RefusedKeyRequestWritesNothing) {
  write_file(dir_ / "in", pattern_bytes(1000));
  // Old content makes the final check say more: the file must have been emptied on creation and
  // then left without even a header, although the identifier in it needs no key.
  write_file(dir_ / "out", std::string("previous content"));
  auto in = File::open_read(dir_ / "in");
  auto out = File::create(dir_ / "out");
  ASSERT_TRUE(in && out);

  auto total = packager("app-1", "wrong-key").package(*in, *out);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text(), "Unauthorized: bad key");
  // A changed input gives this same kind, so the text and drm_error() are what identify a refusal
  // by the key service.
  EXPECT_EQ(total.error().kind(), ErrorKind::Other);
  ASSERT_NE(total.error().drm_error(), nullptr);
  ASSERT_TRUE(out->close());
  EXPECT_TRUE(read_file(dir_ / "out").empty());
}

TEST_F(PackagerTest, InputThatChangesBetweenPassesFails) {
  const Bytes input = pattern_bytes(40000, 5);
  const FileStat original{1, 2, input.size(), 1'700'000'000'000'000'000};
  // The first two cases keep the bytes and alter just the status after the rewind. The last two
  // alter the second pass's length, to 40001 and 39999 bytes, where the status cannot give the
  // change away.
  struct Case {
    const char* what;
    std::function<void(MemoryInput&)> change;
  };
  const Case cases[] = {
      {"size reported differently",
       [&](MemoryInput& in) { in.stat_after = FileStat{1, 2, input.size() + 1, original.mtime_ns}; }},
      {"modification time moved",
       [&](MemoryInput& in) { in.stat_after = FileStat{1, 2, input.size(), original.mtime_ns + 1}; }},
      {"grew, status unknown",
       [](MemoryInput& in) {
         in.stat_before.reset();
         in.second.push_back(0);
       }},
      {"shrank, status unchanged", [](MemoryInput& in) { in.second.pop_back(); }},
  };
  const Packager p = packager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryInput in(input);
    in.stat_before = original;
    in.stat_after = original;
    // Runs after both statuses are set, because a case overrides one of them or clears it.
    c.change(in);
    MemoryOutput out;
    auto total = p.package(in, out);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().text(), "input changed while it was being packaged");
    EXPECT_EQ(total.error().kind(), ErrorKind::Other);
  }
}

TEST_F(PackagerTest, FileAppendedToDuringPackagingFails) {
  const Bytes input = pattern_bytes(3 * kChunkSize, 6);
  write_file(dir_ / "in", input);
  auto in = File::open_read(dir_ / "in");
  auto out = File::create(dir_ / "out");
  ASSERT_TRUE(in && out);
  // Progress is reported repeatedly; the flag keeps the append to a single time. The first pass
  // reports no more than the input's size, so a larger value means the second pass has begun.
  bool appended = false;
  auto total = packager().package(*in, *out, [&](std::uint64_t done) {
    // First read of the second pass: someone else appends to the file.
    if (!appended && done > input.size()) {
      // The temporary stream closes at the end of this statement, so the 4 bytes are in the file
      // before packaging goes on.
      std::ofstream(dir_ / "in", std::ios::binary | std::ios::app) << "more";
      appended = true;
    }
  });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text(), "input changed while it was being packaged");
}

TEST_F(PackagerTest, IdentifierDependsOnContentAndApplication) {
  const Bytes content = pattern_bytes(20000, 8);
  // Builds a new packager for each call. EXPECT is used because ASSERT cannot appear in a function
  // that returns a value.
  auto identifier = [&](const std::string& app_id) {
    MemoryInput in(content);
    MemoryOutput out;
    EXPECT_TRUE(packager(app_id).package(in, out));
    return Bytes(out.bytes.begin() + 20, out.bytes.begin() + 52);
  };
  const Bytes a1 = identifier("app-a");
  const Bytes a2 = identifier("app-a");
  const Bytes b = identifier("app-b");
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  EXPECT_EQ(b, sha256_of(content, "app-b"));

  // Every file makes its own request, also for content seen before.
  const auto requests = service_.requests();
  // GoogleTest makes a new fixture for each test, so these are the requests of the three calls
  // above. The count is asserted before the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id_text, requests[1].id_text);
  EXPECT_NE(requests[0].id_text, requests[2].id_text);
  EXPECT_EQ(requests[2].app_id, "app-b");
}

TEST(ContentDigestTest, IsSha256OfInputThenApplicationId) {
  for (const std::size_t size : {std::size_t{0}, kChunkSize, kChunkSize + 1}) {
    const Bytes input = pattern_bytes(size, 3);
    MemoryInput in(input, 11);
    // The id ends in a two-byte UTF-8 character; its bytes are hashed as they stand, 6 for the
    // whole id.
    auto digest = content_digest(in, "app \xc3\xa9");
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(Bytes(digest->begin(), digest->end()), sha256_of(input, "app \xc3\xa9")) << size;
    std::uint8_t probe[1];
    // A read error becomes 99 and fails the check as well; 0 means the end of the input.
    EXPECT_EQ(in.read(probe).value_or(99), 0u) << "input must be left at its end";
  }
}

}  // namespace
}  // namespace drm
