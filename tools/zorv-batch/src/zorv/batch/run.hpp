// The zorv-batch front end: the command line, a batch run over one shard of
// a manifest, and the merge of shard reports. main() only forwards here, so
// tests drive whole invocations in-process.
//
// A run loads the profile once, builds one Packager (only read from then
// on), and keeps `jobs` entries in flight on as many threads. Each entry is
// packaged exactly as zorv-pkg packages a file, with its own client and key
// request; the report comes out in manifest order whatever the order the
// entries finish in. One call at a time per process: a run reads the current
// directory and the environment.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "drm/key.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/progress.hpp"

namespace zorv::batch {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInternalFault = 101;

// What run_shard does with each entry.
enum class Command { Run, Verify, Status };

struct RunOptions {
  std::string manifest;  // "-" for standard input
  std::string out;
  std::string root = ".";
  Shard shard;
  unsigned jobs = 1;
  std::optional<std::string> report;  // standard output when absent
  std::optional<std::string> profile;
  bool null_separated = false;
  // Try every entry even when the key service refuses the API key or
  // cannot be reached (zorv/batch/workers.hpp).
  bool keep_going = false;
  // Hash every input instead of trusting the outputs' records
  // (zorv/batch/quick_check.hpp).
  bool checksum = false;
  // run: remove the shard's orphans under --out after its entries
  // (zorv/batch/orphans.hpp).
  bool delete_orphans = false;
};

struct MergeOptions {
  std::vector<std::string> reports;
  bool failed = false;  // print a manifest of what to run again instead
  bool null_separated = false;  // the manifest's entries and --failed's
  // With both: the entries of the manifest whose shard left no complete
  // report count as cancelled.
  std::optional<std::string> manifest;
  std::uint64_t shards = 0;
};

// The setting that names the key service's base address when --key-service
// does not: the same for every profile, so a scheduler's job can pass it.
inline constexpr const char* kKeyServiceVariable = "ZORV_KEY_SERVICE";

// The number of processors this process may run on (its affinity mask, so
// a scheduler's CPU binding is honoured); at least 1.
unsigned available_cpus();

// The most entries in flight, given or by default: each worker writes one
// temporary file at a time, and a stop signal removes them all only while
// every one has a place in the register.
inline constexpr unsigned kMaxJobs = 1024;

// --jobs when none is given: `processors` (available_cpus()), clamped to
// 1..kMaxJobs as a given value is checked to be.
unsigned default_jobs(unsigned processors);

// One batch run. `in` is read when the manifest is "-". Progress goes to
// `err` when the console says standard error is a terminal (and the report
// does not go to the same terminal); a closing summary line always does.
// Returns 0 when no entry failed, was missing or was cancelled, 1 otherwise
// or when the run could not start, 101 when an internal fault stopped the
// workers.
int run_batch(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
              const zorv::Console& console, const drm::ClientSettings& client = {});

// Reads the reports and prints the merged summary (or, with `failed`, the
// entries that did not succeed: failed, missing, mismatch or cancelled, one
// per line or NUL-terminated). Reads the reports of run and verify alike.
// Returns 0 when every report is complete and every entry was done, skipped
// or verified, 1 otherwise. Standard output on a terminal gets entries with
// their control characters escaped, as every other output does.
int run_merge(const MergeOptions& options, std::ostream& out, std::ostream& err,
              const zorv::Console& console = {});

// The whole process: `args` is the full argument list, the program first.
// `client` is the key service client's settings (tests point its base
// address at a server of their own). Exit status 0, 1, 2 for usage errors,
// 101 for an internal fault (zorv/startup.hpp).
int batch_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const zorv::Console& console,
               const drm::ClientSettings& client = {});

}  // namespace zorv::batch
