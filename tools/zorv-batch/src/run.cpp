/*
 * Parses the zorv-batch command line and carries out one of its commands: run, verify, status or
 * merge. batch_main fills one RunOptions for the first three, settles shard, jobs and key service
 * address, and only then starts the command. run_batch gives run_shard the work to do for each
 * entry, while run_merge reads finished reports into a Merge and prints either a summary or the
 * entries to run again. Messages go to `err`, so `out` can be piped on as a report or manifest.
 */
#include "zorv/batch/run.hpp"

#include <CLI/CLI.hpp>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "drm/crypto.hpp"
#include "drm/key.hpp"
#include "drm/packager.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/orphans.hpp"
#include "zorv/batch/quick_check.hpp"
#include "zorv/batch/records.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/report_file.hpp"
#include "zorv/batch/status.hpp"
#include "zorv/batch/verify.hpp"
#include "zorv/batch/workers.hpp"
#include "zorv/startup.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"
#include "zorv/utf8.hpp"

#ifndef ZORV_VERSION
#error "ZORV_VERSION must be defined by the build"
#endif

namespace zorv::batch {
namespace fs = std::filesystem;

static_assert(kMaxJobs < kMaxTemporaries);

// The lower bound matters as much as the upper: a count of 0 processors still gives one job.
unsigned default_jobs(unsigned processors) { return std::clamp(processors, 1u, kMaxJobs); }

// Counts the processors this process may run on, not those of the machine: pinned to 4 of 64, it
// returns 4. The result is at least 1.
unsigned available_cpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's processor mask is larger than cpu_set_t; the count below
  // then stands in. That one may be 0 when unknown, hence the max.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

int run_batch(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
              const zorv::Console& console, const drm::ClientSettings& client) {
  // run_shard is given a maker of work, not the work itself: the maker receives the profile, root
  // and output tree, builds what all entries share, and returns the function that handles one
  // entry.
  return run_shard(options, Command::Run, in, out, err, console,
                   [&](const Profile& profile, const fs::path& root,
                       const TreeDir& out_dir) -> EntryWork {
                     // The packager takes copies; both wipe the key when they go.
                     auto packager = std::make_shared<const drm::Packager>(
                         profile.id, profile.key, profile.env, client);
                     const std::size_t chunk_size = worker_chunk_size(options.jobs);
                     const bool checksum = options.checksum;
                     // Copies of this function share one packager through the shared_ptr. out_dir
                     // is held by reference and must outlive them all.
                     return [packager, root, &out_dir, chunk_size, checksum](
                                const std::string& entry, const drm::ProgressFn& reached) {
                       // Made once per worker thread (a run starts threads
                       // of its own) and kept for all its entries: the chunk
                       // buffer, one connection to the key service, and the
                       // folder of its last entry.
                       thread_local std::optional<drm::Workspace> workspace;
                       thread_local FolderCache folders;
                       // Chunk size and settings are fixed at a thread's first entry. A thread
                       // that lived on into a second run would keep the first run's values.
                       if (!workspace) workspace.emplace(chunk_size, packager->settings());
                       return process_entry(*packager, *workspace, root, out_dir, entry, {},
                                            checksum, reached, &folders);
                     };
                   });
}

// Merges the reports, then the manifest if one is given, then prints. A report that cannot be
// opened or is incomplete is noted and the others are still read; a manifest that cannot be read,
// or totals that overflow, end the merge before anything is written to `out`.
int run_merge(const MergeOptions& options, std::ostream& out, std::ostream& err,
              const zorv::Console& console) {
  Merge merge;
  bool unreadable = false;
  // The order given matters: a path met again replaces its earlier result. An entry that failed in
  // the first report and is done in the second ends as done, so the report of a re-run must come
  // after the one it repeats.
  for (const auto& name : options.reports) {
    std::istringstream none;  // reports are files: "-" is a file named so
    auto reader = RecordReader::open(name == "-" ? "./-" : name, none, '\n');
    if (!reader) {
      say(err, reader.error());
      merge.unreadable_report(name, reader.error());
      continue;
    }
    merge.begin_report(name);
    std::optional<std::string> stopped;
    for (;;) {
      auto line = reader->next();
      if (!line) {
        // The entries read so far stay in the merge; end_report() records the read error unless a
        // line of this report was already found wrong.
        stopped = line.error();
        break;
      }
      // Only a missing record is the end. An empty line is a record too, and add_line() must see
      // it to keep its line numbers right.
      if (!*line) break;
      merge.add_line(**line);
    }
    // end_report() returns nothing, so a longer problem list is how this report shows itself
    // incomplete; its problem is then the last one.
    const std::size_t known = merge.problems().size();
    merge.end_report(std::move(stopped));
    if (merge.problems().size() > known) {
      say(err, "incomplete report " + shown(merge.problems().back()));
    }
  }
  if (options.manifest) {
    // What the shards that left no complete report would have done.
    std::istringstream none;
    auto reader = RecordReader::open(*options.manifest, none, options.null_separated ? '\0' : '\n');
    if (!reader) {
      say(err, reader.error());
      return kExitFailed;
    }
    std::optional<std::string> stopped;
    // Must follow all reports, as it relies on the shards found complete and the paths already
    // listed. With 4 shards and complete reports for 0, 1 and 3, an entry of shard 2 is added as
    // cancelled unless some report names it.
    const std::uint64_t lost = merge.add_lost_entries(
        [&]() -> std::optional<std::string> {
          auto record = reader->next();
          if (!record) {
            // The callback can only say "no more", which looks like the manifest's end. The error
            // is kept aside and checked after the call, or a half-read manifest would pass for a
            // whole one.
            stopped = record.error();
            return std::nullopt;
          }
          return std::move(*record);
        },
        options.shards);
    if (stopped) {
      say(err, *stopped);
      return kExitFailed;
    }
    if (lost) say(err, std::to_string(lost) + " entries of the manifest are in no complete report");
  }

  // Counted only now, so that the totals include the cancelled entries just added.
  const auto totals = merge.counts();
  if (!totals) {
    say(err, totals.error());
    return kExitFailed;
  }
  const Counts& counts = *totals;
  if (options.failed) {
    const char end = options.null_separated ? '\0' : '\n';
    for (const auto& entry : merge.entries()) {
      if (entry.status == Status::Done || entry.status == Status::Skipped ||
          entry.status == Status::Verified) {
        continue;
      }
      // Printed, such a path would read back as two entries: "a\nb" as "a" and "b". It is left out
      // of the list, and the exit status says the list is not whole.
      if (entry.path.find(end) != std::string::npos) {
        say(err, "an entry holds a line end; use --null: " + shown(entry.path));
        unreadable = true;
        continue;
      }
      // A terminal gets the escaped form, a pipe or file the exact bytes
      // (a manifest to run again).
      if (console.stdout_is_terminal) {
        out << escape_for_terminal(entry.path) << end;
      } else {
        out << entry.path << end;
      }
    }
    out << std::flush;
  } else {
    out << merge.summary_json(counts) << '\n' << std::flush;
  }
  // Success needs all three: totals that are ok, no incomplete report, and no entry left out of
  // the --failed list. Printing the list does not in itself make the merge a success.
  return counts.ok() && merge.problems().empty() && !unreadable ? kExitOk : kExitFailed;
}

namespace {

constexpr const char* kUsage =
    "Usage: zorv-batch run MANIFEST --out DIR [OPTIONS]\n"
    "       zorv-batch verify MANIFEST --out DIR [OPTIONS]\n"
    "       zorv-batch status MANIFEST --out DIR [OPTIONS]\n"
    "       zorv-batch merge [REPORT...] [--manifest FILE --shards N] [--failed] [--null]\n";
constexpr ToolUsage kTool{"zorv-batch", kUsage};

const char* const kFooter = R"(Each entry of the manifest is a path relative to --root; its protected copy
is written to the same relative path under --out. An output that already
holds the whole protected form of its input is skipped without a key
request; the record kept with each output (its input's size, inode,
modification and change times) spares reading an input that did not change
(--checksum hashes every input instead). verify decrypts every output with
its key and compares it with its input, writing nothing. status says what
run would do, also without a key request. verify and status list what lies
under --out that is the output of no entry (orphans); run --delete removes
them. The report is JSON Lines: one object per entry, then
a summary. A 401 from the key service, or 5 entries in a row that cannot
reach it, stop the run: the entries not started are reported cancelled.
Exit status: 0 when every entry was done, skipped or verified, 1 otherwise,
2 for usage errors.)";

}  // namespace

// Returns the exit status of the process. args[0] is the program's name, as in argv. merge
// branches off right after parsing, because shard, jobs and key service mean nothing to it.
int batch_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err, const zorv::Console& console, const drm::ClientSettings& client) {
  CLI::App app{"Package a catalogue of media files, one shard of it per process.", "zorv-batch"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("zorv-batch ") + ZORV_VERSION, "Print version");
  app.require_subcommand(1);
  app.footer(kFooter);

  RunOptions run;
  // The default takes the whole manifest, as any hash modulo 1 is 0. With "2/4" a run takes the
  // entries whose hash leaves 2.
  std::string shard_text = "0/1";
  // Optional, so that "not given" can be told apart and the processors are counted only then.
  std::optional<unsigned> jobs;
  std::optional<std::string> key_service;
  auto* run_cmd = app.add_subcommand("run", "Package the entries of one shard of a manifest");
  auto* verify_cmd = app.add_subcommand(
      "verify", "Check that every output of one shard decrypts to exactly its input");
  auto* status_cmd = app.add_subcommand(
      "status", "Say what run would do with each entry of one shard, and list orphans");
  // The three commands write to the same variables. That works because require_subcommand(1) lets
  // only one of them be used per call.
  for (auto* cmd : {run_cmd, verify_cmd, status_cmd}) {
    // True for status as well: both look at a tree that is already written.
    const bool verifying = cmd != run_cmd;
    cmd->add_option("MANIFEST", run.manifest, "One path per line; - for standard input")
        ->required();
    cmd->add_option("--out", run.out,
                    verifying ? "Directory the protected tree was written to"
                              : "Directory the protected tree is written to")
        ->required()
        ->type_name("DIR");
    cmd->add_option("--root", run.root, "Directory the entries are relative to (default: .)")
        ->type_name("DIR");
    cmd->add_option("--shard", shard_text, "Take the entries whose path hashes to I modulo N")
        ->type_name("I/N");
    // verify decrypts and compares every output, so it has no use for a choice between record and
    // hash.
    if (cmd != verify_cmd) {
      cmd->add_flag("--checksum", run.checksum,
                    "Hash every input to tell whether its output is up to date, instead of "
                    "trusting the record kept with the output");
    }
    if (cmd == run_cmd) {
      cmd->add_flag("--delete", run.delete_orphans,
                    "After the entries, remove what lies under --out, in this shard, that is "
                    "the output of no entry");
    }
    // The check refuses 0 and anything above kMaxJobs while parsing; default_jobs() clamps to the
    // same range, so run.jobs always lies within it.
    cmd->add_option("--jobs", jobs, "Entries in flight at once (default: processors)")
        ->type_name("J")
        ->check(CLI::Range(1u, kMaxJobs));
    cmd->add_option("--report", run.report, "Write the report here instead of standard output")
        ->type_name("FILE");
    cmd->add_option("-p,--profile", run.profile, "Profile of the configuration file")
        ->type_name("PROFILE");
    cmd->add_flag("--null", run.null_separated,
                  "The manifest's entries end in NUL, not a line end");
    cmd->add_option("--key-service", key_service,
                    "Base address of the key service, instead of the profile's environment "
                    "(default: $" + std::string(kKeyServiceVariable) + ")")
        ->type_name("URL");
    cmd->add_flag("--keep-going", run.keep_going,
                  "Try every entry even when the key service refuses the API key or cannot be "
                  "reached");
  }

  MergeOptions merge;
  auto* merge_cmd = app.add_subcommand("merge", "Summarise the reports of several shards");
  merge_cmd->add_option("REPORT", merge.reports, "Report files, oldest first");
  merge_cmd->add_flag("--failed", merge.failed,
                      "Print the entries that did not succeed (failed, missing, mismatch, "
                      "cancelled), as a manifest");
  merge_cmd->add_flag("--null", merge.null_separated,
                      "The manifest's entries end in NUL, and so do --failed's");
  auto* manifest_opt =
      merge_cmd
          ->add_option("--manifest", merge.manifest,
                       "The manifest the shards ran: entries of a shard with no complete report "
                       "count as cancelled")
          ->type_name("FILE");
  auto* shards_opt = merge_cmd->add_option("--shards", merge.shards, "The shard count of the run")
                         ->type_name("N")
                         ->check(CLI::PositiveNumber);
  // Each option requires the other, so run_merge() can use the shard count whenever there is a
  // manifest, and PositiveNumber keeps that count from being 0.
  manifest_opt->needs(shards_opt);
  shards_opt->needs(manifest_opt);

  if (args.size() <= 1) {
    err << app.help();
    return kExitUsage;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  // These pointers borrow the texts of `args`, which stay unchanged while parse() reads them.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version are "errors" to CLI11 that end the parse with 0.
    if (e.get_exit_code() == 0) return app.exit(e, out, err);
    return cli_usage_error(err, kTool, app, e);
  }

  if (merge_cmd->parsed()) {
    // Without a manifest there would be nothing to merge.
    if (merge.reports.empty() && !merge.manifest) {
      return usage_error(err, kTool, "merge needs a REPORT, or --manifest and --shards");
    }
    return run_merge(merge, out, err, console);
  }

  const auto shard = parse_shard(shard_text);
  if (!shard) return usage_error(err, kTool, "--shard takes I/N with 0 <= I < N, not", shard_text);
  // required() only asks that the option be there; an empty text still gets this far.
  if (run.out.empty()) return usage_error(err, kTool, "--out must name a directory");
  run.shard = *shard;
  run.jobs = jobs ? *jobs : default_jobs(available_cpus());

  // A key service elsewhere than the profile's environment says (zorv-keyd
  // on another machine): the requests, and with them the API key, go there
  // alone.
  drm::ClientSettings settings = client;
  // Names the source in the refusal below, which cannot show the address itself.
  std::string given_by = "--key-service";
  // The option wins over the variable. An empty variable counts as not set, while an empty option
  // value goes on to the parser. With neither, base_url stays as the caller gave it.
  if (!key_service) {
    if (const char* value = std::getenv(kKeyServiceVariable); value != nullptr && *value != '\0') {
      key_service = value;
      given_by = kKeyServiceVariable;
    }
  }
  if (key_service) {
    // Not echoed: a refused address may hold a password.
    auto base = drm::parse_service_url(*key_service);
    if (!base) return usage_error(err, kTool, given_by + " is refused: " + base.error());
    settings.base_url = std::move(*base);
  }

  // status is not given the settings, as it makes no key request; an address that cannot be parsed
  // has still been refused above.
  if (status_cmd->parsed()) {
    return run_tool("zorv-batch", out, err,
                    [&] { return run_status(run, in, out, err, console); });
  }
  if (verify_cmd->parsed()) {
    return run_tool("zorv-batch", out, err,
                    [&] { return run_verify(run, in, out, err, console, settings); });
  }
  // Parsing lets exactly one command through, and the other three have returned by now, so this is
  // run.
  return run_tool("zorv-batch", out, err,
                  [&] { return run_batch(run, in, out, err, console, settings); });
}

}  // namespace zorv::batch
