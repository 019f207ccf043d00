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

void say(std::ostream& err, const std::string& message) {
  err << "zorv-batch: " << message << '\n' << std::flush;
}

// Command-line text quoted with control characters escaped, fit for a
// terminal.
std::string shown(std::string_view text) { return drm::debug_quote(text); }

namespace {

char separator_of(const RunOptions& options) { return options.null_separated ? '\0' : '\n'; }

// A manifest file read through once before any work: a manifest that cannot
// be read to its end changes nothing. The number of the shard's entries
// (repeats included), for the progress line. Nothing is kept of the
// entries, and standard input, which can only be read once, is not read.
std::expected<std::optional<std::uint64_t>, std::string> check_manifest(const RunOptions& options,
                                                                         std::istream& in) {
  if (options.manifest == "-") return std::nullopt;
  auto reader = RecordReader::open(options.manifest, in, separator_of(options));
  if (!reader) return std::unexpected(reader.error());
  std::uint64_t count = 0;
  for (;;) {
    auto record = reader->next();
    if (!record) return std::unexpected(record.error());
    if (!*record) return count;
    if (!(*record)->empty() && shard_of(**record, options.shard.count) == options.shard.index) {
      ++count;
    }
  }
}

// The input paths of the shard's entries from a reading of the manifest of
// their own, for the progress line's total; nothing for standard input.
BatchProgress::Inputs progress_inputs(const RunOptions& options, const fs::path& root) {
  if (options.manifest == "-") return {};
  std::istringstream none;
  auto reader = RecordReader::open(options.manifest, none, separator_of(options));
  if (!reader) return {};
  auto shared = std::make_shared<RecordReader>(std::move(*reader));
  return [shared, root, shard = options.shard]() -> std::optional<fs::path> {
    for (;;) {
      auto record = shared->next();
      if (!record || !*record) return std::nullopt;
      if ((*record)->empty() || shard_of(**record, shard.count) != shard.index) continue;
      return input_path(**record, root);
    }
  };
}

}  // namespace

bool shows_batch_progress(const RunOptions& options, const zorv::Console& console) {
  // On a terminal shared with the report the two would interleave.
  return console.stderr_is_terminal && (options.report || !console.stdout_is_terminal);
}

unsigned columns_of(const zorv::Console& console) {
  return console.columns ? console.columns() : 0;
}

int progress_fd(const zorv::Console& console) {
  // A real console (tests give none): the line is on standard error.
  return console.fd >= 0 ? 2 : -1;
}

fs::path input_path(const std::string& entry, const fs::path& root) {
  const auto relative = relative_path(entry);
  return relative ? root / path_from_utf8(*relative) : fs::path();
}

void say_stopped(std::ostream& err, const std::string& reason, std::uint64_t cancelled) {
  say(err, "stopped early: " + reason + "; " + std::to_string(cancelled) +
               " entries cancelled (--keep-going tries every entry)");
}

unsigned default_jobs(unsigned processors) { return std::clamp(processors, 1u, kMaxJobs); }

namespace {

// What the closing line adds when leftover temporary files were removed.
std::string leftovers_text(std::size_t removed) {
  if (removed == 0) return {};
  return "; " + std::to_string(removed) + " leftover temporary " +
         (removed == 1 ? "file" : "files") + " removed";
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

int run_shard(const RunOptions& options, Command command, std::istream& in, std::ostream& out,
              std::ostream& err, const zorv::Console& console, const ShardWork& work) {
  const bool verifying = command == Command::Verify;
  const auto start = std::chrono::steady_clock::now();

  auto profile = find_profile(options.profile);
  if (!profile) {
    say(err, profile.error().explained());
    return kExitFailed;
  }
  const fs::path root = path_from_utf8(options.root);
  if (std::error_code ec; !fs::is_directory(root, ec)) {
    say(err, "the root " + shown(options.root) + " is not a directory");
    return kExitFailed;
  }
  const fs::path out_dir = path_from_utf8(options.out);
  if (verifying) {
    if (std::error_code ec; !fs::is_directory(out_dir, ec)) {
      say(err, "the output " + shown(options.out) + " is not a directory");
      return kExitFailed;
    }
  }
  // Nothing the run reads or writes may be overwritten by its report.
  if (options.report) {
    const auto conflict =
        report_conflict(path_from_utf8(*options.report), options.manifest, root, out_dir);
    if (conflict) {
      say(err, "refusing the report " + shown(*options.report) + ": " + *conflict);
      return kExitFailed;
    }
  }
  const auto checked = check_manifest(options, in);
  if (!checked) {
    say(err, checked.error());
    return kExitFailed;
  }
  // The manifest is read as the entries are worked through; the shard keeps
  // of each entry only its path's hash (repeats, and the walk of --out).
  auto reader = RecordReader::open(options.manifest, in, separator_of(options));
  if (!reader) {
    say(err, reader.error());
    return kExitFailed;
  }
  // Standard input's first record before anything is created: a manifest
  // that starts broken changes nothing.
  auto first = reader->next();
  if (!first) {
    say(err, first.error());
    return kExitFailed;
  }
  bool primed = true;  // `first` is the next record
  ShardSelector selector(options.shard);

  if (command == Command::Run) {
    if (auto made = create_dir_all(out_dir); !made) {
      say(err, "cannot create " + shown(options.out) + ": " + made.error().text());
      return kExitFailed;
    }
  }
  // Looked up once: every entry is reached from this handle, whatever
  // happens to the parents of --out meanwhile.
  auto out_tree = open_tree(out_dir);
  if (!out_tree && command == Command::Status &&
      out_tree.error().kind() == drm::ErrorKind::NotFound) {
    out_tree = TreeDir{Fd(), out_dir};  // nothing made yet: every entry is new, no orphan
  }
  if (!out_tree) {
    say(err, "cannot open " + shown(options.out) + ": " + out_tree.error().text());
    return kExitFailed;
  }
  // What writers killed outright left (their temporary files); those of a
  // live writer, another run's still going on somewhere, stay.
  std::vector<std::string> leftovers;
  if (command == Command::Run) {
    auto removed = remove_abandoned_temporaries(*out_tree);
    if (!removed) {
      say(err, "cannot clean " + shown(options.out) + ": " + removed.error().text());
      return kExitFailed;
    }
    for (const auto& path : *removed) leftovers.push_back((out_dir / path_from_utf8(path)).string());
  }
  if (options.report) {
    auto removed = remove_abandoned_report_temporaries(path_from_utf8(*options.report));
    if (!removed) {
      say(err, "cannot clean beside the report " + shown(*options.report) + ": " +
                   removed.error().text());
      return kExitFailed;
    }
    for (const auto& path : *removed) leftovers.push_back(path.string());
  }
  for (const auto& path : leftovers) {
    say(err, "removed the leftover temporary file " + shown(path));
  }
  // Written beside its final name and renamed at the end: a run cut short
  // leaves the previous report whole.
  std::optional<ReportFile> report_file;
  if (options.report) {
    auto created = ReportFile::create(path_from_utf8(*options.report));
    if (!created) {
      say(err, "cannot create the report " + shown(*options.report) + ": " +
                   created.error().text());
      return kExitFailed;
    }
    report_file.emplace(std::move(*created));
  }
  std::ostream& report = report_file ? report_file->stream() : out;

  const EntryWork entry_work = work(*profile, root, *out_tree);
  Counts counts;
  // The closing line's counts, without what the tree walk adds.
  const auto closing = [&](double seconds) {
    return command == Command::Status ? status_closing_text(counts, seconds)
                                      : closing_text(verifying, counts, seconds);
  };
  LoopEnd end;
  {
    const bool shows = shows_batch_progress(options, console);
    BatchProgress progress(err, shows, columns_of(console), *checked,
                           shows ? progress_inputs(options, root) : BatchProgress::Inputs(),
                           progress_fd(console));
    const EntrySource source = [&]() -> std::expected<std::optional<std::string>, std::string> {
      for (;;) {
        auto record = primed ? std::move(first) : reader->next();
        primed = false;
        if (!record || !*record) return record;
        if (selector.admit(**record)) {
          if (!*checked) progress.read_one();
          return record;
        }
      }
    };
    end = run_entries(
        source, options.jobs, options.keep_going, entry_work, progress, counts,
        [&](const EntryResult& result) { report << entry_line(result) << '\n' << std::flush; },
        [&](int signo) {
          // Stopped by a signal: the entries finished so far, a summary
          // that says so, the closing line, then death by that signal. The
          // tree is not walked for orphans: the run did not get through.
          progress.stop();
          Summary summary;
          summary.shard = options.shard;
          summary.counts = counts;
          summary.duplicates = selector.duplicates();
          summary.jobs = options.jobs;
          summary.status = command == Command::Status;
          summary.seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          summary.leftovers_removed = leftovers.size();
          summary.interrupted_by = signo;
          report << summary_line(summary) << '\n' << std::flush;
          if (report_file && report) (void)report_file->commit();
          say(err, closing(summary.seconds) + leftovers_text(leftovers.size()) + "; interrupted");
          DeferredStop::die(signo);
        });
  }  // erases the progress line
  if (end.fault) {
    say(err, "internal fault: " + *end.fault);
    return kExitInternalFault;
  }
  if (end.unread) {
    say(err, *end.unread);
    return kExitFailed;
  }
  const Selection selection = selector.take();
  if (end.stopped) say_stopped(err, *end.stopped, counts.cancelled);

  // The tree as a whole: what stands under --out that no entry accounts
  // for. Not after an early stop: the run did not get through its entries.
  const bool walks = command != Command::Run || (options.delete_orphans && !end.stopped);
  std::optional<OrphanTotals> orphans;
  std::uint64_t undeleted = 0;
  if (walks && out_tree->fd) {
    orphans = find_orphans(*out_tree, selection.outputs, options.shard, command == Command::Run,
                           [&](const Orphan& orphan) {
                             if (command == Command::Run && !orphan.deleted) ++undeleted;
                             report << orphan_line(orphan.path, orphan.deleted, orphan.temporary,
                                                   orphan.error)
                                    << '\n'
                                    << std::flush;
                           });
  }
  if (take_unsupported_note()) {
    say(err, "the file system of " + shown(options.out) +
                 " keeps no extended attributes: the next run hashes every input again");
  }

  Summary summary;
  summary.shard = options.shard;
  summary.counts = counts;
  summary.duplicates = selection.duplicates;
  summary.jobs = options.jobs;
  summary.status = command == Command::Status;
  if (orphans) {
    summary.orphans = orphans->found;
    if (command == Command::Run) summary.deleted = orphans->deleted;
  }
  summary.leftovers_removed = leftovers.size();
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report << summary_line(summary) << '\n' << std::flush;
  std::string closing_line = closing(summary.seconds);
  if (orphans) {
    closing_line += command == Command::Run
                        ? "; " + std::to_string(orphans->deleted) + " orphans deleted"
                        : "; " + std::to_string(orphans->found) + " orphans";
  }
  say(err, closing_line + leftovers_text(leftovers.size()));
  if (!report) {
    say(err, "cannot write the report");
    return kExitFailed;
  }
  if (report_file) {
    if (auto committed = report_file->commit(); !committed) {
      say(err, "cannot write the report " + shown(*options.report) + ": " +
                   committed.error().text());
      return kExitFailed;
    }
  }
  const bool tree_ok = !orphans || (orphans->complete && (command == Command::Run
                                                              ? undeleted == 0
                                                              : orphans->found == 0));
  return counts.ok() && tree_ok ? kExitOk : kExitFailed;
}

int run_batch(const RunOptions& options, std::istream& in, std::ostream& out, std::ostream& err,
              const zorv::Console& console, const drm::ClientSettings& client) {
  return run_shard(options, Command::Run, in, out, err, console,
                   [&](const Profile& profile, const fs::path& root,
                       const TreeDir& out_dir) -> EntryWork {
                     // The packager takes copies; both wipe the key when they go.
                     auto packager = std::make_shared<const drm::Packager>(
                         profile.id, profile.key, profile.env, client);
                     const std::size_t chunk_size = worker_chunk_size(options.jobs);
                     const bool checksum = options.checksum;
                     return [packager, root, &out_dir, chunk_size,
                             checksum](const std::string& entry) {
                       // Made once per worker thread (a run starts threads
                       // of its own) and kept for all its entries: the chunk
                       // buffer, and one connection to the key service.
                       thread_local std::optional<drm::Workspace> workspace;
                       if (!workspace) workspace.emplace(chunk_size, packager->settings());
                       return process_entry(*packager, *workspace, root, out_dir, entry, {},
                                            checksum);
                     };
                   });
}

int run_merge(const MergeOptions& options, std::ostream& out, std::ostream& err,
              const zorv::Console& console) {
  Merge merge;
  bool unreadable = false;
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
        stopped = line.error();
        break;
      }
      if (!*line) break;
      merge.add_line(**line);
    }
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
    const std::uint64_t lost = merge.add_lost_entries(
        [&]() -> std::optional<std::string> {
          auto record = reader->next();
          if (!record) {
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
  std::optional<std::string> key_service;
  auto* run_cmd = app.add_subcommand("run", "Package the entries of one shard of a manifest");
  auto* verify_cmd = app.add_subcommand(
      "verify", "Check that every output of one shard decrypts to exactly its input");
  auto* status_cmd = app.add_subcommand(
      "status", "Say what run would do with each entry of one shard, and list orphans");
  for (auto* cmd : {run_cmd, verify_cmd, status_cmd}) {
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
  manifest_opt->needs(shards_opt);
  shards_opt->needs(manifest_opt);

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

  if (merge_cmd->parsed()) {
    // Without a manifest there would be nothing to merge.
    if (merge.reports.empty() && !merge.manifest) {
      return usage_error(err, kTool, "merge needs a REPORT, or --manifest and --shards");
    }
    return run_merge(merge, out, err, console);
  }

  const auto shard = parse_shard(shard_text);
  if (!shard) return usage_error(err, kTool, "--shard takes I/N with 0 <= I < N, not", shard_text);
  if (run.out.empty()) return usage_error(err, kTool, "--out must name a directory");
  run.shard = *shard;
  run.jobs = jobs ? *jobs : default_jobs(available_cpus());

  // A key service elsewhere than the profile's environment says (zorv-keyd
  // on another machine): the requests, and with them the API key, go there
  // alone.
  drm::ClientSettings settings = client;
  std::string given_by = "--key-service";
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

  if (status_cmd->parsed()) {
    return run_tool("zorv-batch", out, err,
                    [&] { return run_status(run, in, out, err, console); });
  }
  if (verify_cmd->parsed()) {
    return run_tool("zorv-batch", out, err,
                    [&] { return run_verify(run, in, out, err, console, settings); });
  }
  return run_tool("zorv-batch", out, err,
                  [&] { return run_batch(run, in, out, err, console, settings); });
}

}  // namespace zorv::batch
