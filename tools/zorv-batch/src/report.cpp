#include "zorv/batch/report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "drm/base64.hpp"
#include "zorv/utf8.hpp"

namespace zorv::batch {
namespace {

// Keys in the order written: "path" and "status" first reads best.
using json = nlohmann::ordered_json;

// Microseconds are more than enough, and keep the lines short.
double rounded(double seconds) { return std::round(seconds * 1e6) / 1e6; }

std::string dump(const json& value, int indent = -1) {
  // Every text put in is valid UTF-8 already; replacing keeps a stray byte
  // from ending the run with an exception all the same.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// JSON text must be UTF-8, but a file name may be any bytes. Such a name is written twice: a
// readable, lossy "path", and "path_b64" with the exact bytes, from which get_path restores it.
void put_path(json& object, const std::string& path) {
  if (is_valid_utf8(path)) {
    object["path"] = path;
    return;
  }
  object["path"] = utf8_lossy(path);
  object["path_b64"] = drm::encode_base64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

std::expected<std::string, std::string> get_path(const json& object) {
  // The exact bytes win over "path": two different names can have the same lossy text and would
  // otherwise merge into one entry.
  if (const auto b64 = object.find("path_b64"); b64 != object.end()) {
    if (!b64->is_string()) return std::unexpected("\"path_b64\" is not a text");
    auto bytes = drm::decode_base64(b64->get<std::string>());
    if (!bytes) return std::unexpected("\"path_b64\" is not base64");
    return std::string(bytes->bytes().begin(), bytes->bytes().end());
  }
  const auto path = object.find("path");
  if (path == object.end() || !path->is_string()) return std::unexpected("no \"path\" text");
  return path->get<std::string>();
}

// "seconds" is the sum of the entries' own times here, which can exceed the time on the clock when
// several jobs run at once.
json counts_json(const Counts& counts) {
  return json{{"entries", counts.entries()}, {"done", counts.done},
              {"failed", counts.failed},     {"skipped", counts.skipped},
              {"missing", counts.missing},   {"verified", counts.verified},
              {"mismatch", counts.mismatch}, {"cancelled", counts.cancelled},
              {"bytes", counts.bytes},
              {"seconds", rounded(counts.seconds)}};
}

// An entry line read back, or why it is not one.
std::expected<EntryResult, std::string> parse_entry(const json& object) {
  EntryResult entry;
  auto path = get_path(object);
  if (!path) return std::unexpected(path.error());
  entry.path = std::move(*path);
  const auto status = object.find("status");
  if (status == object.end() || !status->is_string()) return std::unexpected("no \"status\" text");
  const auto parsed = status_from_name(status->get<std::string>());
  if (!parsed) return std::unexpected("unknown status");
  entry.status = *parsed;
  if (const auto e = object.find("error"); e != object.end() && e->is_string()) {
    entry.error = e->get<std::string>();
  }
  if (const auto id = object.find("identifier"); id != object.end() && id->is_string()) {
    entry.identifier = id->get<std::string>();
  }
  // Counts are whole numbers of 0 to 2^64 - 1 and times finite and not
  // negative: anything else was not written by a run, and would count as
  // something it is not.
  if (const auto o = object.find("offset"); o != object.end()) {
    if (!o->is_number_unsigned()) return std::unexpected("\"offset\" is not a byte count");
    entry.offset = o->get<std::uint64_t>();
  }
  if (const auto b = object.find("bytes"); b != object.end()) {
    if (!b->is_number_unsigned()) return std::unexpected("\"bytes\" is not a byte count");
    entry.bytes = b->get<std::uint64_t>();
  }
  if (const auto s = object.find("seconds"); s != object.end()) {
    // It is printed rounded, so its rounding must be a number too.
    if (!s->is_number() || !std::isfinite(s->get<double>()) || s->get<double>() < 0 ||
        !std::isfinite(rounded(s->get<double>()))) {
      return std::unexpected("\"seconds\" is not a time");
    }
    // -0 is 0: printed without its sign.
    entry.seconds = s->get<double>() + 0.0;
  }
  return entry;
}

}  // namespace

bool Counts::try_add(const EntryResult& entry) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(bytes, entry.bytes, &total)) return false;
  // Printed rounded, the total must stay a number.
  if (!std::isfinite(rounded(seconds + entry.seconds))) return false;
  // The counters cannot pass 2^64 entries read in any real time, but the
  // byte total comes from the reports' own numbers.
  add(entry);
  return true;
}

void Counts::add(const EntryResult& entry) {
  switch (entry.status) {
    case Status::Done: ++done; break;
    case Status::Failed: ++failed; break;
    case Status::Skipped: ++skipped; break;
    case Status::Missing: ++missing; break;
    case Status::Verified: ++verified; break;
    case Status::Mismatch: ++mismatch; break;
    case Status::Cancelled: ++cancelled; break;
    case Status::New: ++fresh; break;
    case Status::Changed: ++changed; break;
    case Status::UpToDate: ++up_to_date; break;
  }
  bytes += entry.bytes;
  seconds += entry.seconds;
}

namespace {

// Whether `text` goes into a JSON string as it is: printable ASCII, neither
// a quote nor a backslash.
bool plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

void put_number(std::string& line, std::uint64_t value) {
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::string entry_line(const EntryResult& entry) {
  // The usual line is put together directly, as the library would write it
  // (a re-run of small files spent a tenth of its time building objects to
  // dump); texts that need escaping go through the library.
  if (plain(entry.path) && plain(entry.error) && plain(entry.cause) &&
      (!entry.identifier || plain(*entry.identifier))) {
    std::string line = "{\"path\":\"";
    line += entry.path;
    line += "\",\"status\":\"";
    line += status_name(entry.status);
    line += '"';
    const auto put_text = [&](std::string_view key, std::string_view text) {
      line += ",\"";
      line += key;
      line += "\":\"";
      line += text;
      line += '"';
    };
    if (entry.status == Status::Failed || !entry.error.empty()) put_text("error", entry.error);
    if (!entry.cause.empty()) put_text("cause", entry.cause);
    if (entry.offset) {
      line += ",\"offset\":";
      put_number(line, *entry.offset);
    }
    if (entry.identifier) put_text("identifier", *entry.identifier);
    line += ",\"bytes\":";
    put_number(line, entry.bytes);
    line += ",\"seconds\":";
    line += dump(json(rounded(entry.seconds)));
    line += '}';
    return line;
  }
  json object = json::object();
  put_path(object, entry.path);
  object["status"] = status_name(entry.status);
  if (entry.status == Status::Failed || !entry.error.empty()) object["error"] = entry.error;
  if (!entry.cause.empty()) object["cause"] = entry.cause;
  if (entry.offset) object["offset"] = *entry.offset;
  if (entry.identifier) object["identifier"] = *entry.identifier;
  object["bytes"] = entry.bytes;
  object["seconds"] = rounded(entry.seconds);
  return dump(object);
}

std::string orphan_line(const std::string& path, bool deleted, bool temporary,
                        const std::string& error) {
  json object = json::object();
  put_path(object, path);
  object["status"] = deleted ? "deleted" : "orphan";
  if (temporary) object["temporary"] = true;
  if (!error.empty()) object["error"] = error;
  return dump(object);
}

std::string summary_line(const Summary& summary) {
  json inner = counts_json(summary.counts);
  inner["shard"] = std::to_string(summary.shard.index) + "/" + std::to_string(summary.shard.count);
  inner["duplicates"] = summary.duplicates;
  inner["seconds"] = rounded(summary.seconds);
  inner["jobs"] = summary.jobs;
  if (summary.status) {
    inner["new"] = summary.counts.fresh;
    inner["changed"] = summary.counts.changed;
    inner["up-to-date"] = summary.counts.up_to_date;
  }
  if (summary.orphans) inner["orphans"] = *summary.orphans;
  if (summary.deleted) inner["deleted"] = *summary.deleted;
  if (summary.leftovers_removed > 0) inner["leftovers_removed"] = summary.leftovers_removed;
  if (summary.interrupted_by != 0) inner["interrupted"] = true;
  return dump(json{{"summary", inner}});
}

void Merge::begin_report(std::string_view name) {
  ++reports_;
  name_ = name;
  problem_.clear();
  line_number_ = 0;
  summary_seen_ = false;
  shard_.reset();
}

void Merge::add_line(std::string_view line) {
  ++line_number_;
  if (line.empty()) return;
  const json object = json::parse(line, nullptr, false);
  std::string wrong;
  if (object.is_discarded() || !object.is_object()) {
    wrong = "not a JSON object";
  } else if (const auto summary = object.find("summary"); summary != object.end()) {
    summary_seen_ = true;
    shard_.reset();
    if (summary->is_object()) {
      const auto shard = summary->find("shard");
      if (shard != summary->end() && shard->is_string()) {
        shard_ = parse_shard(shard->get<std::string>());
      }
      // A run stopped by a signal lists only the entries it finished.
      const auto interrupted = summary->find("interrupted");
      if (interrupted != summary->end() && *interrupted == true) {
        if (problem_.empty()) problem_ = "the run was interrupted";
      }
    }
    return;
  } else if (const auto status = object.find("status");
             status != object.end() && (*status == "orphan" || *status == "deleted")) {
    return;
  } else if (auto entry = parse_entry(object); !entry) {
    wrong = entry.error();
  } else if (!std::isfinite(rounded(seconds_read_ + entry->seconds))) {
    // What the entries kept add up to is at most this, and is printed.
    wrong = "\"seconds\" is too large to add up";
  } else {
    seconds_read_ += entry->seconds;
    const auto [at, fresh] = index_.try_emplace(entry->path, entries_.size());
    if (fresh) {
      entries_.push_back(std::move(*entry));
    } else {
      entries_[at->second] = std::move(*entry);
    }
    return;
  }
  if (problem_.empty()) problem_ = "line " + std::to_string(line_number_) + ": " + wrong;
}

void Merge::end_report(std::optional<std::string> read_error) {
  if (problem_.empty() && read_error) problem_ = std::move(*read_error);
  if (problem_.empty() && !summary_seen_) problem_ = "no summary line (the run was cut short)";
  if (!problem_.empty()) {
    problems_.push_back(name_ + ": " + problem_);
  } else if (shard_) {
    complete_shards_.insert({shard_->index, shard_->count});
  }
}

void Merge::unreadable_report(std::string_view name, const std::string& reason) {
  ++reports_;
  problems_.push_back(std::string(name) + ": " + reason);
}

std::uint64_t Merge::add_lost_entries(const std::function<std::optional<std::string>()>& next,
                                      std::uint64_t shards) {
  std::unordered_set<std::string> seen;  // relative paths of the shards lost
  std::uint64_t lost = 0;
  while (auto entry = next()) {
    if (entry->empty()) continue;
    const std::uint64_t shard = shard_of(*entry, shards);
    if (complete_shards_.contains({shard, shards})) continue;
    // Entries that name one file are one entry, as a run takes them.
    const auto relative = relative_path(*entry);
    if (!seen.insert(relative ? *relative : *entry).second) continue;
    if (index_.contains(*entry)) continue;
    EntryResult result;
    result.path = std::move(*entry);
    result.status = Status::Cancelled;
    result.error = "shard " + std::to_string(shard) + "/" + std::to_string(shards) +
                   " left no complete report";
    index_.emplace(result.path, entries_.size());
    entries_.push_back(std::move(result));
    ++lost;
  }
  return lost;
}

std::expected<Counts, std::string> Merge::counts() const {
  Counts counts;
  for (const auto& entry : entries_) {
    if (!counts.try_add(entry)) {
      return std::unexpected("the totals are too large to count (more than 2^64 bytes or entries)");
    }
  }
  return counts;
}

std::string Merge::summary_json(const Counts& counts, std::size_t slowest) const {
  json object = counts_json(counts);
  object["reports"] = reports_;
  object["incomplete"] = problems_;

  // Pointers are sorted rather than entries, so entries_ keeps the order in which paths first
  // appeared, which merge --failed prints.
  std::vector<const EntryResult*> by_time;
  by_time.reserve(entries_.size());
  for (const auto& entry : entries_) by_time.push_back(&entry);
  // partial_sort needs a middle within the range: with 3 entries and slowest 10, shown is 3.
  const std::size_t shown = std::min(slowest, by_time.size());
  std::partial_sort(by_time.begin(), by_time.begin() + static_cast<std::ptrdiff_t>(shown),
                    by_time.end(), [](const EntryResult* a, const EntryResult* b) {
                      return a->seconds > b->seconds;
                    });
  json list = json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    json item = json::object();
    put_path(item, by_time[i]->path);
    item["status"] = status_name(by_time[i]->status);
    item["bytes"] = by_time[i]->bytes;
    item["seconds"] = rounded(by_time[i]->seconds);
    list.push_back(std::move(item));
  }
  object["slowest"] = std::move(list);
  return dump(object, 2);
}

}  // namespace zorv::batch
