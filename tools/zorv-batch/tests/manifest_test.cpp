// Manifest entries, their relative paths, and the split into shards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorv/batch/manifest.hpp"

namespace {

using zorv::batch::fnv1a_64;
using zorv::batch::parse_shard;
using zorv::batch::relative_path;
using zorv::batch::select_shard;
using zorv::batch::Shard;
using zorv::batch::split_manifest;

// Runs of separators and a trailing one yield no entry, so "a\n\n\nb" gives just "a" and "b". With
// '\0' as the separator a newline is an ordinary byte of the name; that case passes the length 7
// because a plain literal would end at its first NUL.
TEST(ManifestSplit, TakesEntriesAsWrittenAndDropsEmptyOnes) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases{
      {"", '\n', {}},
      {"a\nb/c\n", '\n', {"a", "b/c"}},
      {"a\n\n\nb", '\n', {"a", "b"}},
      // Blanks and carriage returns belong to the name.
      {" a \r\n", '\n', {" a \r"}},
      {std::string("x\ny\0z\0\0", 7), '\0', {"x\ny", "z"}},
  };
  for (const auto& c : cases) {
    // PrintToString escapes newlines and NULs, so a failing case stays readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(split_manifest(c.text, c.separator), c.entries);
  }
}

TEST(ManifestRelativePath, NormalisesInsideTheRootAndRefusesTheRest) {
  // Empty and "." components and a trailing slash vanish. Dots that are only part of a name stay,
  // as in "..a/b..".
  const std::vector<std::pair<std::string, std::string>> accepted{
      {"a", "a"},
      {"a/b/c.mp4", "a/b/c.mp4"},
      {"./a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"..a/b..", "..a/b.."},
      {".hidden", ".hidden"},
  };
  for (const auto& [entry, relative] : accepted) {
    SCOPED_TRACE(entry);
    const auto got = relative_path(entry);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, relative);
  }
  // A ".." component is refused even where the path would not leave the root, as in "a/..".
  // Entries with nothing left after normalising, such as ".//./", get the other text.
  const std::vector<std::pair<std::string, std::string_view>> refused{
      {"/etc/passwd", zorv::batch::kEscapingEntryText},
      {"//host/share", zorv::batch::kEscapingEntryText},
      {"..", zorv::batch::kEscapingEntryText},
      {"../x", zorv::batch::kEscapingEntryText},
      {"a/../../x", zorv::batch::kEscapingEntryText},
      {"a/..", zorv::batch::kEscapingEntryText},
      {".", zorv::batch::kEmptyEntryText},
      {".//./", zorv::batch::kEmptyEntryText},
  };
  for (const auto& [entry, text] : refused) {
    SCOPED_TRACE(entry);
    const auto got = relative_path(entry);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), text);
  }
}

TEST(ManifestShard, ParsesIndexOverCount) {
  // nullopt marks text that must be refused. The index counts from 0 and must be below the count,
  // so "3/4" is the last shard of four and "4/4" is out of range. Leading zeros are read as
  // decimal; signs, blanks and trailing text are refused.
  const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> cases{
      {"0/1", std::pair{0, 1}}, {"3/4", std::pair{3, 4}}, {"07/10", std::pair{7, 10}},
      {"4/4", std::nullopt},   {"0/0", std::nullopt},    {"1", std::nullopt},
      {"a/b", std::nullopt},   {"-1/4", std::nullopt},   {"1/ 4", std::nullopt},
      {"1/4/", std::nullopt},  {"", std::nullopt},       {"/4", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto shard = parse_shard(text);
    ASSERT_EQ(shard.has_value(), expected.has_value());
    if (!shard) continue;
    EXPECT_EQ(shard->index, static_cast<std::uint64_t>(expected->first));
    EXPECT_EQ(shard->count, static_cast<std::uint64_t>(expected->second));
  }
}

// Tasks of one array may run different builds; the hash is part of the
// manifest's contract, so it is pinned to FNV-1a's published values.
TEST(ManifestShard, HashIsFnv1a64) {
  // With no bytes to mix in, FNV-1a returns its offset basis.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

std::vector<std::string> catalogue(std::size_t count, std::uint32_t seed) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // The clip number makes each name unique: seed 1 starts at clip100000 and seed 2 at
    // clip200000, so the two lists built below share no entry.
    entries.push_back("show" + std::to_string((i * 7 + seed) % 13) + "/season" +
                      std::to_string(i % 5) + "/clip" + std::to_string(i + seed * 100000) + ".mp4");
  }
  return entries;
}

TEST(ManifestShard, ShardsPartitionTheManifestWhateverItsOrderAndGrowth) {
  const std::vector<std::string> manifest = catalogue(4000, 1);
  // Tells the old entries from the added ones when the grown manifest is sharded.
  const std::set<std::string> original(manifest.begin(), manifest.end());
  // The same entries shuffled, plus new ones among them.
  std::vector<std::string> grown = manifest;
  const auto more = catalogue(1000, 2);
  grown.insert(grown.end(), more.begin(), more.end());
  std::shuffle(grown.begin(), grown.end(), std::mt19937(42));

  for (const std::uint64_t n : {1, 2, 3, 4, 7, 16}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::map<std::string, int> taken;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto selection = select_shard(manifest, Shard{i, n});
      EXPECT_EQ(selection.duplicates, 0u);
      // Every shard gets a fair share: a weak hash would crowd some.
      const double share = static_cast<double>(manifest.size()) / static_cast<double>(n);
      // For N = 16 the even share is 4000 / 16 = 250, so a shard must hold more than 200 and fewer
      // than 300 entries.
      EXPECT_GT(static_cast<double>(selection.entries.size()), 0.8 * share);
      EXPECT_LT(static_cast<double>(selection.entries.size()), 1.2 * share);
      for (const auto& entry : selection.entries) {
        ++taken[entry];
      }
      // Re-ordered and grown, the shard still holds exactly its old entries.
      std::set<std::string> old_ones;
      for (const auto& entry : select_shard(grown, Shard{i, n}).entries) {
        if (original.contains(entry)) old_ones.insert(entry);
      }
      // Holds only if an entry's shard depends on the entry and N, not on its position or the
      // manifest's length. Comparing sets leaves the order out.
      EXPECT_EQ(old_ones, std::set<std::string>(selection.entries.begin(), selection.entries.end()));
    }
    // No entry is missing from the union of the shards; the next line adds that none is in two.
    ASSERT_EQ(taken.size(), manifest.size());
    for (const auto& [entry, times] : taken) ASSERT_EQ(times, 1) << entry;
  }
}

TEST(ManifestShard, SpellingsOfOnePathMeetInOneShardAndRunOnce) {
  const std::vector<std::string> manifest{"a/b.mp4", "./a//b.mp4", "a/./b.mp4/", "c.mp4",
                                          "/abs", "/abs", "../up"};
  std::uint64_t duplicates = 0;
  std::vector<std::string> all;
  // Duplicates are counted within a shard, so the total is right only if equal paths land in the
  // same one.
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto selection = select_shard(manifest, Shard{i, 5});
    duplicates += selection.duplicates;
    all.insert(all.end(), selection.entries.begin(), selection.entries.end());
  }
  // The first spelling stays; refused entries are reported once each.
  std::sort(all.begin(), all.end());
  // Sorted first, because which shard an entry falls in depends on its hash.
  EXPECT_EQ(all, (std::vector<std::string>{"../up", "/abs", "a/b.mp4", "c.mp4"}));
  // Two extra spellings of a/b.mp4 and the second "/abs": 7 entries less 3 leaves the 4 above.
  EXPECT_EQ(duplicates, 3u);
}

}  // namespace
