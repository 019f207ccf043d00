#include "zorv/batch/manifest.hpp"

#include <charconv>
#include <filesystem>

#include "zorv/output_file.hpp"
#include "zorv/paths.hpp"

namespace zorv::batch {

// Empty entries are dropped and the last one needs no separator: "a\n\nb" gives "a" and "b". At
// the end of the text, pos becomes size + 1, which ends the loop.
std::vector<std::string> split_manifest(std::string_view text, char separator) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) entries.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

std::expected<std::string, std::string> relative_path(std::string_view entry) {
  // A drive or UNC prefix ("C:", "//host") counts as well as a leading
  // separator: on Windows "C:a" is relative to another directory than ours.
#ifdef _WIN32
  const std::filesystem::path as_path = path_from_utf8(entry);
  const bool rooted = as_path.has_root_name() || as_path.has_root_directory();
#else
  // No root names here: a leading separator is all (and no path object is
  // built for every entry, several times over).
  const bool rooted = entry.starts_with('/');
#endif
  if (rooted) return std::unexpected(std::string(kEscapingEntryText));
  std::string relative;
  for (const std::string_view name : path_components(entry)) {
    if (name == "..") return std::unexpected(std::string(kEscapingEntryText));
    if (name == ".") continue;  // path_components keeps a leading "."
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
  }
  if (relative.empty()) return std::unexpected(std::string(kEmptyEntryText));
  return relative;
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed; the hash, and
    // so the shard, would then differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing characters and values past 64 bits are refused; from_chars itself takes no sign or
    // leading space for an unsigned number.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const auto index = number(text.substr(0, slash));
  const auto count = number(text.substr(slash + 1));
  // The index counts from 0: "7/8" is the last of eight shards and "8/8" is refused. A count of 0
  // would make shard_of divide by zero.
  if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

// Hashes the reduced path, so "./a/b" and "a/b" land in the same shard, where add can see that
// they are duplicates. An entry that relative_path refuses is hashed as written, so exactly one
// shard reports it. The count must not be 0.
std::uint64_t shard_of(std::string_view entry, std::uint64_t count) {
  const auto relative = relative_path(entry);
  return fnv1a_64(relative ? std::string_view(*relative) : entry) % count;
}

bool ShardSelector::admit(const std::string& entry) {
  if (entry.empty()) return false;
  // shard_of, with the relative path kept for what follows.
  const auto relative = relative_path(entry);
  // Cheaply passed over: an entry that cannot name a temporary-form file.
  // Kept for every shard: another shard's output may look like one.
  if (relative && entry.find(".tmp") != std::string::npos) {
    const std::size_t slash = relative->rfind('/');
    const std::string_view name =
        std::string_view(*relative).substr(slash == std::string::npos ? 0 : slash + 1);
    if (is_temporary_name(name)) selection_.temporary_named.insert(hash_path(*relative));
  }
  if (fnv1a_64(relative ? std::string_view(*relative) : std::string_view(entry)) % shard_.count !=
      shard_.index) {
    return false;
  }
  const bool first = relative ? selection_.outputs.insert(hash_path(*relative))
                              : refused_.insert(hash_path(entry));
  if (!first) ++selection_.duplicates;
  return first;
}

void ShardSelector::add(std::string entry) {
  if (admit(entry)) selection_.entries.push_back(std::move(entry));
}

Selection select_shard(const std::vector<std::string>& manifest, const Shard& shard) {
  ShardSelector selector(shard);
  for (const auto& entry : manifest) selector.add(entry);
  return selector.take();
}

}  // namespace zorv::batch
