#include "zorv/batch/run.hpp"

#include <CLI/CLI.hpp>

#ifdef __linux__
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "drm/crypto.hpp"
#include "drm/packager.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/entry.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"

#ifndef ZORV_VERSION
#error "ZORV_VERSION must be defined by the build"
#endif

namespace zorv::batch {
namespace fs = std::filesystem;

namespace {

// Each worker writes one temporary file at a time; a stop signal removes
// them all only while every one has a place in the register.
constexpr unsigned kMaxJobs = 1024;
static_assert(kMaxJobs < kMaxTemporaries);

// Each worker's chunk buffer: fewer, larger reads and writes than zorv-pkg's
// 16 KiB ones. 1 MiB measured slower than 256 KiB here (the buffer no
// longer stays in the processor's cache), and takes more memory per worker.
constexpr std::size_t kWorkerChunkSize = std::size_t{256} * 1024;

void say(std::ostream& err, const std::string& message) {
  err << "zorv-batch: " << message << '\n' << std::flush;
}

// Command-line text quoted with control characters escaped, fit for a
// terminal.
std::string shown(std::string_view text) { return drm::debug_quote(text); }

std::expected<std::string, std::string> read_all(const std::string& name, std::istream& in) {
  std::ostringstream text;
  if (name == "-") {
    text << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read the manifest from standard input");
    return text.str();
  }
  std::ifstream file(path_from_utf8(name), std::ios::binary);
  if (!file) return std::unexpected("cannot open " + shown(name));
  text << file.rdbuf();
  if (file.bad()) return std::unexpected("cannot read " + shown(name));
  return text.str();
}

// Counts on one line of the terminal, redrawn at most five times a second
// and erased at the end. File names never appear, so nothing from outside
// reaches the terminal.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled, std::size_t total)
      : err_(err), enabled_(enabled), total_(total) {}
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(const Counts& counts, bool force = false) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    err_ << "\r\x1b[K" << counts.entries() << '/' << total_ << " entries: " << counts.done
         << " done, " << counts.skipped << " skipped, " << counts.failed << " failed, "
         << counts.missing << " missing" << std::flush;
  }
  void erase() {
    if (!shown_) return;
    err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  std::ostream& err_;
  bool enabled_;
  std::size_t total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Runs the entries on `jobs` threads and hands each result to `sink` in the
// entries' order. The worker that completes the oldest outstanding entry
// passes it on, with every later one already complete, while it holds the
// lock: the calling thread only waits for the workers, so finishing a file
// wakes no other thread. Returns the text of an internal fault that stopped
// the run, if one did.
template <typename Sink>
std::optional<std::string> run_entries(const std::vector<std::string>& entries, unsigned jobs,
                                       const drm::Packager& packager, const fs::path& root,
                                       const fs::path& out, ProgressLine& progress,
                                       Counts& counts, Sink&& sink) {
  const std::size_t n = entries.size();
  std::vector<std::optional<EntryResult>> results(n);
  std::mutex mutex;
  std::size_t written = 0;  // results before this one have gone to the sink
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::optional<std::string> fault;

  const auto work = [&] {
    // Made once per worker and kept for all its entries: the buffer, and
    // one connection to the key service for all its key requests.
    std::optional<drm::Workspace> workspace;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || stop) return;
      try {
        if (!workspace) workspace.emplace(kWorkerChunkSize, packager.settings());
        EntryResult result = process_entry(packager, *workspace, root, out, entries[i]);
        const std::lock_guard lock(mutex);
        results[i] = std::move(result);
        while (written < n && results[written]) {
          counts.add(*results[written]);
          sink(*results[written]);
          results[written].reset();
          ++written;
        }
        progress.update(counts);
      } catch (const std::exception& e) {
        // drm::InternalFault or memory exhaustion: nothing sensible is left
        // to do for any entry.
        const std::lock_guard lock(mutex);
        if (!fault) fault = e.what();
        stop = true;
      }
    }
  };

  {
    std::vector<std::jthread> workers;
    const std::size_t threads = std::min<std::size_t>(jobs, n);
    workers.reserve(threads);
    // The workers start with the stop signals held and keep them so: a stop
    // is handled on this thread, which only waits. SIGPIPE stays with the
    // worker that writes the report into a closed pipe.
    const SignalsHeld held(SignalsHeld::Which::AllButPipe);
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  }  // lets the signals through, then joins
  return fault;
}

}  // namespace

unsigned available_cpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

int run_batch(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
              const zorv::Console& console, const drm::ClientSettings& client) {
  const auto start = std::chrono::steady_clock::now();

  auto profile = load_profile(options.profile);
  if (!profile) {
    say(err, profile.error());
    return kExitFailed;
  }
  const fs::path root = path_from_utf8(options.root);
  if (std::error_code ec; !fs::is_directory(root, ec)) {
    say(err, "the root " + shown(options.root) + " is not a directory");
    return kExitFailed;
  }
  const auto text = read_all(options.manifest, in);
  if (!text) {
    say(err, text.error());
    return kExitFailed;
  }
  const Selection selection =
      select_shard(split_manifest(*text, options.null_separated ? '\0' : '\n'), options.shard);

  const fs::path out_dir = path_from_utf8(options.out);
  if (auto made = create_dir_all(out_dir); !made) {
    say(err, "cannot create " + shown(options.out) + ": " + made.error().text());
    return kExitFailed;
  }
  std::ofstream report_file;
  if (options.report) {
    report_file.open(path_from_utf8(*options.report), std::ios::binary | std::ios::trunc);
    if (!report_file) {
      say(err, "cannot create the report " + shown(*options.report));
      return kExitFailed;
    }
  }
  std::ostream& report = options.report ? report_file : out;

  // The packager takes copies; both wipe the key when they go.
  const drm::Packager packager(profile->id, profile->key, profile->env, client);

  // On a terminal shared with the report the two would interleave.
  const bool show = console.stderr_is_terminal && (options.report || !console.stdout_is_terminal);
  ProgressLine progress(err, show, selection.entries.size());
  Counts counts;
  const auto fault = run_entries(selection.entries, options.jobs, packager, root, out_dir,
                                 progress, counts, [&](const EntryResult& result) {
                                   report << entry_line(result) << '\n' << std::flush;
                                 });
  progress.erase();
  if (fault) {
    say(err, "internal fault: " + *fault);
    return kExitInternalFault;
  }

  Summary summary;
  summary.shard = options.shard;
  summary.counts = counts;
  summary.duplicates = selection.duplicates;
  summary.jobs = options.jobs;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report << summary_line(summary) << '\n' << std::flush;
  if (!report) {
    say(err, "cannot write the report");
    return kExitFailed;
  }
  return counts.ok() ? kExitOk : kExitFailed;
}

int run_merge(const MergeOptions& options, std::ostream& out, std::ostream& err) {
  Merge merge;
  bool unreadable = false;
  for (const auto& name : options.reports) {
    std::istringstream none;
    auto text = read_all(name, none);
    if (!text) {
      say(err, text.error());
      unreadable = true;
      continue;
    }
    merge.add_report(name, *text);
  }
  for (const auto& problem : merge.problems()) say(err, "incomplete report " + shown(problem));

  const Counts counts = merge.counts();
  if (options.failed) {
    const char end = options.null_separated ? '\0' : '\n';
    for (const auto& entry : merge.entries()) {
      if (entry.status != Status::Failed && entry.status != Status::Missing) continue;
      if (entry.path.find(end) != std::string::npos) {
        say(err, "an entry holds a line end; use --null: " + shown(entry.path));
        unreadable = true;
        continue;
      }
      out << entry.path << end;
    }
    out << std::flush;
  } else {
    out << merge.summary_json() << '\n' << std::flush;
  }
  return counts.ok() && merge.problems().empty() && !unreadable ? kExitOk : kExitFailed;
}

namespace {

constexpr const char* kUsage =
    "Usage: zorv-batch run MANIFEST --out DIR [OPTIONS]\n"
    "       zorv-batch merge REPORT... [--failed [--null]]\n";
constexpr ToolUsage kTool{"zorv-batch", kUsage};

const char* const kFooter = R"(Each entry of the manifest is a path relative to --root; its protected copy
is written to the same relative path under --out. An output that already
holds the whole protected form of its input is skipped without a key
request. The report is JSON Lines: one object per entry, then a summary.
Exit status: 0 when no entry failed or was missing, 1 otherwise, 2 for
usage errors.)";

}  // namespace

int batch_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const zorv::Console& console, const drm::ClientSettings& client) {
  CLI::App app{"Package a catalogue of media files, one shard of it per process.", "zorv-batch"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("zorv-batch ") + ZORV_VERSION, "Print version");
  app.require_subcommand(1);
  app.footer(kFooter);

  RunOptions run;
  std::string shard_text = "0/1";
  std::optional<unsigned> jobs;
  auto* run_cmd = app.add_subcommand("run", "Package the entries of one shard of a manifest");
  run_cmd->add_option("MANIFEST", run.manifest, "One path per line; - for standard input")
      ->required();
  run_cmd->add_option("--out", run.out, "Directory the protected tree is written to")
      ->required()
      ->type_name("DIR");
  run_cmd->add_option("--root", run.root, "Directory the entries are relative to (default: .)")
      ->type_name("DIR");
  run_cmd->add_option("--shard", shard_text, "Take the entries whose path hashes to I modulo N")
      ->type_name("I/N");
  run_cmd->add_option("--jobs", jobs, "Entries in flight at once (default: processors)")
      ->type_name("J")
      ->check(CLI::Range(1u, kMaxJobs));
  run_cmd->add_option("--report", run.report, "Write the report here instead of standard output")
      ->type_name("FILE");
  run_cmd->add_option("-p,--profile", run.profile, "Profile of the configuration file")
      ->type_name("PROFILE");
  run_cmd->add_flag("--null", run.null_separated, "The manifest's entries end in NUL, not a line end");

  MergeOptions merge;
  auto* merge_cmd = app.add_subcommand("merge", "Summarise the reports of several shards");
  merge_cmd->add_option("REPORT", merge.reports, "Report files, oldest first")->required();
  merge_cmd->add_flag("--failed", merge.failed,
                      "Print the entries that failed or were missing, as a manifest");
  merge_cmd->add_flag("--null", merge.null_separated, "With --failed: end entries in NUL");

  if (args.size() <= 1) {
    err << app.help();
    return kExitUsage;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version are "errors" to CLI11 that end the parse with 0.
    if (e.get_exit_code() == 0) return app.exit(e, out, err);
    return cli_usage_error(err, kTool, app, e);
  }

  if (merge_cmd->parsed()) return run_merge(merge, out, err);

  const auto shard = parse_shard(shard_text);
  if (!shard) return usage_error(err, kTool, "--shard takes I/N with 0 <= I < N, not", shard_text);
  if (run.out.empty()) return usage_error(err, kTool, "--out must name a directory");
  run.shard = *shard;
  run.jobs = jobs ? *jobs : available_cpus();

  return run_tool("zorv-batch", out, err,
                  [&] { return run_batch(run, in, out, err, console, client); });
}

}  // namespace zorv::batch
