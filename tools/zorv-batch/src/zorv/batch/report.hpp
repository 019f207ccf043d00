// The report of a batch: JSON Lines, one object per entry in manifest order,
// then one summary object; and merging the reports of several shards.
//
//   {"path":"a/clip.mp4","status":"done","identifier":"...","bytes":65536,"seconds":0.012}
//   {"path":"b/x.mp4","status":"failed","error":"Unauthorized: bad key","bytes":10,"seconds":0.003}
//   {"summary":{"shard":"0/4","entries":2,"done":1,"failed":1,"skipped":0,"missing":0,
//               "duplicates":0,"bytes":65546,"seconds":0.02,"jobs":2}}
//
// The summary's "seconds" is the run's wall time; an entry's is the wall
// time spent on it. "error" is present whenever there is something to say
// (failed, mismatch, cancelled, verify's missing), "cause" when the key
// service gave no reply and why is known ("connection refused"),
// "identifier" (the content identifier's text form) whenever it is known. A path that is not valid
// UTF-8 is shown with U+FFFD in "path" and kept exactly, in base64, in
// "path_b64", so that a manifest of entries to run again names the same
// files. A report without its summary line was cut short.
//
// Values only; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv/batch/entry.hpp"
#include "zorv/batch/manifest.hpp"

namespace zorv::batch {

struct Counts {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t missing = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatch = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t fresh = 0;  // status: new
  std::uint64_t changed = 0;
  std::uint64_t up_to_date = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;  // summed over the entries

  void add(const EntryResult& entry);
  // As add, but false (and nothing changed) when a total would pass what
  // it can hold.
  [[nodiscard]] bool try_add(const EntryResult& entry);
  std::uint64_t entries() const {
    return done + failed + skipped + missing + verified + mismatch + cancelled + fresh + changed +
           up_to_date;
  }
  // Whether the batch succeeded: every entry done, skipped, verified or up
  // to date.
  bool ok() const {
    return failed == 0 && missing == 0 && mismatch == 0 && cancelled == 0 && fresh == 0 &&
           changed == 0;
  }
};

struct Summary {
  Shard shard;
  Counts counts;
  std::uint64_t duplicates = 0;  // entries dropped as repeats of an earlier one
  double seconds = 0;            // wall time of the whole run
  unsigned jobs = 1;
  bool status = false;           // a status report: "new", "changed", "up-to-date" counted
  // When --out was walked: the orphans found, and those removed.
  std::optional<std::uint64_t> orphans;
  std::optional<std::uint64_t> deleted;
  // Temporary files of writers that died (an earlier run killed outright)
  // removed: the report's at the start, those under --out after the
  // entries; shown when any was.
  std::uint64_t leftovers_removed = 0;
  // The signal that stopped the run, if one did: the report has the entries
  // finished until then, and says "interrupted": true.
  int interrupted_by = 0;
};

// One line of the report, without its line end.
std::string entry_line(const EntryResult& entry);
std::string summary_line(const Summary& summary);
// The line of a path under --out that is the output of no entry: status
// "orphan", or "deleted" once removed; "temporary" for a leftover
// temporary file, "error" when it could not be read or removed. Merge
// passes over these lines: they are about the tree, not about entries.
std::string orphan_line(const std::string& path, bool deleted, bool temporary,
                        const std::string& error);

// The reports of the shards of one batch (or of several runs of it) read
// together. An entry seen again replaces the earlier one, so reports given
// in the order they were made leave each entry's latest outcome.
class Merge {
 public:
  // Adds one report, a line at a time: begin_report, add_line for each line
  // (without its line end), end_report; `name` names it in complaints. A
  // report without a summary line, with a line that is not a report line, or
  // whose reading stopped early (`read_error`) is recorded as incomplete
  // (its readable entries still count).
  void begin_report(std::string_view name);
  void add_line(std::string_view line);
  void end_report(std::optional<std::string> read_error = std::nullopt);
  // A report that could not be read at all: counted, and incomplete.
  void unreadable_report(std::string_view name, const std::string& reason);

  // The entries of the manifest (given one at a time by `next`, nothing at
  // its end) whose shard of `shards` has no complete report among those
  // added and that no report holds: what a lost shard would have done. Each
  // is added as cancelled, saying which shard was lost, so that it counts
  // and is listed to run again. Call after every report is added; returns
  // how many were added.
  std::uint64_t add_lost_entries(const std::function<std::optional<std::string>()>& next,
                                 std::uint64_t shards);

  std::uint64_t reports() const { return reports_; }
  // One text per incomplete report: its name and what is wrong with it.
  const std::vector<std::string>& problems() const { return problems_; }
  // Every distinct entry, in the order first seen, with its latest outcome.
  const std::vector<EntryResult>& entries() const { return entries_; }
  // The totals over every entry; fails when one would not fit in 64 bits.
  std::expected<Counts, std::string> counts() const;

  // The merged summary as one pretty-printed JSON object: the `counts`, the
  // number of reports, the incomplete ones, and the `slowest` entries by
  // their seconds.
  std::string summary_json(const Counts& counts, std::size_t slowest = 10) const;

 private:
  std::uint64_t reports_ = 0;
  std::vector<std::string> problems_;
  std::vector<EntryResult> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // path -> position in entries_
  std::set<std::pair<std::uint64_t, std::uint64_t>> complete_shards_;  // {index, count}
  // The seconds of every entry taken so far, replaced ones too: a bound on
  // the total that keeps it, and its rounding, finite.
  double seconds_read_ = 0;
  // The report being read.
  std::string name_;
  std::string problem_;
  std::size_t line_number_ = 0;
  bool summary_seen_ = false;
  std::optional<Shard> shard_;  // what its summary says it covered
};

}  // namespace zorv::batch
