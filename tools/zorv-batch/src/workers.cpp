#include "zorv/batch/workers.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "drm/error.hpp"
#include "drm/file.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/orphans.hpp"
#include "zorv/batch/quick_check.hpp"
#include "zorv/batch/records.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/report_file.hpp"
#include "zorv/batch/status.hpp"
#include "zorv/batch/tree.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/paths.hpp"
#include "zorv/profile.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

std::string format_rate(double bytes_per_second) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = std::max(0.0, bytes_per_second);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, value >= 10 || unit == 0 ? "%.0f %s/s" : "%.1f %s/s", value,
                kUnits[unit]);
  return text;
}

namespace {

// The parts of the progress line, in the order they are shown.
struct ProgressParts {
  std::string entries, bytes, rate, left;

  std::string join(bool with_bytes, bool with_rate, bool with_left) const {
    std::string text = entries;
    for (const auto& [shown, part] : {std::pair{with_bytes, &bytes}, std::pair{with_rate, &rate},
                                      std::pair{with_left, &left}}) {
      if (shown && !part->empty()) text += ", " + *part;
    }
    return text;
  }
};

ProgressParts progress_parts(std::uint64_t entries_done, std::uint64_t entries,
                             std::uint64_t bytes_done, std::optional<std::uint64_t> total_bytes,
                             double seconds) {
  ProgressParts parts;
  parts.entries = std::to_string(entries_done) + "/" + std::to_string(entries) + " entries";
  parts.bytes = format_bytes(bytes_done);
  if (total_bytes) parts.bytes += " of " + format_bytes(*total_bytes);
  if (bytes_done > 0 && seconds > 0) {
    const double rate = static_cast<double>(bytes_done) / seconds;
    parts.rate = format_rate(rate);
    if (total_bytes && *total_bytes >= bytes_done) {
      const double left = static_cast<double>(*total_bytes - bytes_done) / rate;
      parts.left = format_duration(std::chrono::seconds(std::llround(left))) + " left";
    }
  }
  return parts;
}

}  // namespace

std::string progress_text(std::uint64_t entries_done, std::uint64_t entries,
                          std::uint64_t bytes_done, std::optional<std::uint64_t> total_bytes,
                          double seconds) {
  return progress_parts(entries_done, entries, bytes_done, total_bytes, seconds)
      .join(true, true, true);
}

std::string fitted_progress_text(std::uint64_t entries_done, std::uint64_t entries,
                                 std::uint64_t bytes_done,
                                 std::optional<std::uint64_t> total_bytes, double seconds,
                                 unsigned columns) {
  const ProgressParts parts =
      progress_parts(entries_done, entries, bytes_done, total_bytes, seconds);
  if (columns == 0) return parts.join(true, true, true);
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  // The rate goes first, then the bytes, then the time left.
  for (const auto& [bytes, rate, left] : {std::tuple{true, true, true}, std::tuple{true, false, true},
                                          std::tuple{false, false, true},
                                          std::tuple{false, false, false}}) {
    std::string text = parts.join(bytes, rate, left);
    if (text.size() <= room) return text;
  }
  return parts.entries.substr(0, room);
}

std::string closing_text(bool verify, const Counts& counts, double seconds) {
  std::string text;
  if (verify) {
    text = std::to_string(counts.verified) + " verified, " + std::to_string(counts.mismatch) +
           " mismatch, ";
  } else {
    text = std::to_string(counts.done) + " done, " + std::to_string(counts.skipped) +
           " skipped, ";
  }
  text += std::to_string(counts.failed) + " failed, " + std::to_string(counts.missing) + " missing";
  if (counts.cancelled > 0) text += ", " + std::to_string(counts.cancelled) + " cancelled";
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  text += " in " + std::string(time) + " (" + format_bytes(counts.bytes);
  if (seconds > 0) text += ", " + format_rate(static_cast<double>(counts.bytes) / seconds);
  return text + ")";
}

BatchProgress::BatchProgress(std::ostream& err, bool enabled, std::function<unsigned()> columns,
                             std::optional<std::uint64_t> entries, Inputs inputs, int fd,
                             unsigned workers)
    : err_(err),
      enabled_(enabled),
      columns_(std::move(columns)),
      inputs_(std::move(inputs)),
      fd_(fd),
      count_(entries),
      workers_(workers),
      shares_(std::make_unique<Share[]>(workers)) {
  if (enabled) {
    // Stop signals are handled on the thread that runs the batch, not here.
    const SignalsHeld held;
    thread_ = std::jthread([this](std::stop_token token) { tick(token); });
  }
}

BatchProgress::~BatchProgress() { stop(); }

void BatchProgress::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
  erase();
}

void BatchProgress::tick(std::stop_token token) {
  const auto wait_until = [&](std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, token, when, [] { return false; });
    return !token.stop_requested();
  };
  // The total, while the workers already run; a stop ends the pass.
  std::uint64_t total = 0;
  auto next_draw = start_ + kDelay;
  while (inputs_) {
    if (token.stop_requested()) return;
    const auto input = inputs_();
    if (!input) {
      total_ = total;
      break;
    }
    if (input->empty()) continue;
    if (const auto stat = drm::stat_path(*input); stat && stat->type == drm::FileType::Regular) {
      total += stat->size;
    }
    if (std::chrono::steady_clock::now() >= next_draw) {
      draw();
      next_draw += kInterval;
    }
  }
  for (;;) {
    if (!wait_until(next_draw)) return;
    draw();
    next_draw = std::max(next_draw + kInterval, std::chrono::steady_clock::now());
  }
}

std::uint64_t BatchProgress::entries_done() const {
  std::uint64_t entries = 0;
  for (unsigned w = 0; w < workers_; ++w) {
    entries += shares_[w].entries.load(std::memory_order_relaxed);
  }
  return entries;
}

std::uint64_t BatchProgress::bytes_done() const {
  std::uint64_t bytes = 0;
  for (unsigned w = 0; w < workers_; ++w) bytes += shares_[w].bytes.load(std::memory_order_relaxed);
  return bytes;
}

std::string BatchProgress::text() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::uint64_t entries = count_ ? *count_ : entries_read_.load(std::memory_order_relaxed);
  const std::uint64_t done = entries_done();
  // Asked each time: a terminal narrowed meanwhile must not wrap the line,
  // which a carriage return could not erase then.
  const unsigned columns = columns_ ? columns_() : 0;
  return fitted_progress_text(done, entries, bytes_done(), total_, seconds, columns);
}

void BatchProgress::draw() {
  const std::string line = text();
  withdraw_erase(fd_);
  err_ << "\r\x1b[K" << line << std::flush;
  shown_ = true;
  publish_erase(fd_, "\r\x1b[K");
}

void BatchProgress::erase() {
  if (!shown_) return;
  shown_ = false;
  // Already written by a signal handler when this is false; the process is
  // ending then anyway.
  if (withdraw_erase(fd_)) err_ << "\r\x1b[K" << std::flush;
}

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

std::function<unsigned()> progress_columns(const zorv::Console& console) {
  if (progress_fd(console) < 0) return console.columns;  // tests
  return [] {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0u;
    return static_cast<unsigned>(size.ws_col);
  };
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

namespace {

// The entry lines of a report on their way out: each is written out
// within kDelay of its entry's end (a reader of standard output, a pipe or
// a terminal, sees it then), and lines that come faster share one write.
// One write per entry cost a re-run of small files a tenth of its time.
class ReportLines {
 public:
  static constexpr std::chrono::milliseconds kDelay{100};

  explicit ReportLines(std::ostream& out) : out_(out) {
    // Stop signals are handled on the thread that runs the batch; a closed
    // pipe ends the run here as on any thread that writes to it.
    const SignalsHeld held(SignalsHeld::Which::AllButPipe);
    thread_ = std::jthread([this](std::stop_token token) { flush_late(token); });
  }
  ~ReportLines() { stop(); }
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

  void write(const std::string& line) {
    const std::lock_guard lock(mutex_);
    out_ << line << '\n';
    const auto now = std::chrono::steady_clock::now();
    if (now - flushed_ >= kDelay) {
      flush(now);
    } else if (!pending_) {
      pending_ = true;
      wake_.notify_one();
    }
  }
  // Writes out what waits and ends the thread; `out` is the caller's again.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    const std::lock_guard lock(mutex_);
    if (pending_) flush(std::chrono::steady_clock::now());
  }

 private:
  void flush(std::chrono::steady_clock::time_point now) {
    out_.flush();
    flushed_ = now;
    pending_ = false;
  }
  // Writes out, kDelay after the last write, lines that came too soon for one.
  void flush_late(std::stop_token token) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!wake_.wait(lock, token, [&] { return pending_; })) return;
      wake_.wait_until(lock, token, flushed_ + kDelay, [] { return false; });
      if (token.stop_requested()) return;
      if (pending_) flush(std::chrono::steady_clock::now());
    }
  }

  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;  // lines written since the last flush
  std::chrono::steady_clock::time_point flushed_{};
  std::jthread thread_;
};

// What the closing line adds when leftover temporary files were removed.
std::string leftovers_text(std::uint64_t removed) {
  if (removed == 0) return {};
  return "; " + std::to_string(removed) + " leftover temporary " +
         (removed == 1 ? "file" : "files") + " removed";
}

}  // namespace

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
  // live writer, another run's still going on somewhere, stay. The report's
  // now, before it is made; those under --out once the entries are through
  // (the walk below), when every entry's output is known.
  std::uint64_t leftovers = 0;
  const auto say_leftover = [&](const fs::path& path) {
    ++leftovers;
    say(err, "removed the leftover temporary file " + shown(path.string()));
  };
  if (options.report) {
    for (const auto& path : remove_abandoned_report_temporaries(path_from_utf8(*options.report))) {
      say_leftover(path);
    }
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
    ReportLines lines(report);
    const bool shows = shows_batch_progress(options, console);
    BatchProgress progress(err, shows, progress_columns(console), *checked,
                           shows ? progress_inputs(options, root) : BatchProgress::Inputs(),
                           progress_fd(console), options.jobs);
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
        entry_line, [&](const EntryResult&, const std::string& line) { lines.write(line); },
        [&](int signo) {
          // Stopped by a signal: the entries finished so far, a summary
          // that says so, the closing line, then death by that signal. The
          // tree is not walked for orphans: the run did not get through.
          progress.stop();
          lines.stop();
          Summary summary;
          summary.shard = options.shard;
          summary.counts = counts;
          summary.duplicates = selector.duplicates();
          summary.jobs = options.jobs;
          summary.status = command == Command::Status;
          summary.seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          summary.leftovers_removed = leftovers;
          summary.interrupted_by = signo;
          report << summary_line(summary) << '\n' << std::flush;
          if (report_file && report) (void)report_file->commit();
          say(err, closing(summary.seconds) + leftovers_text(leftovers) + "; interrupted");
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
  // for. Not removed after an early stop: the run did not get through its
  // entries (their outputs are known all the same: the cancelled ones were
  // read too). run without --delete removes the leftovers alone.
  const WalkMode mode = command != Command::Run                  ? WalkMode::Tell
                        : options.delete_orphans && !end.stopped ? WalkMode::Remove
                                                                 : WalkMode::Leftovers;
  std::optional<OrphanTotals> orphans;  // when listed
  std::uint64_t undeleted = 0;
  if (out_tree->fd) {
    const OrphanTotals totals =
        find_orphans(*out_tree, selection, options.shard, mode, [&](const Orphan& orphan) {
          if (orphan.leftover) say_leftover(out_dir / path_from_utf8(orphan.path));
          if (mode == WalkMode::Remove && !orphan.deleted) ++undeleted;
          report << orphan_line(orphan.path, orphan.deleted, orphan.temporary, orphan.error)
                 << '\n'
                 << std::flush;
        });
    if (mode != WalkMode::Leftovers) orphans = totals;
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
  summary.leftovers_removed = leftovers;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report << summary_line(summary) << '\n' << std::flush;
  std::string closing_line = closing(summary.seconds);
  if (orphans) {
    closing_line += command == Command::Run
                        ? "; " + std::to_string(orphans->deleted) + " orphans deleted"
                        : "; " + std::to_string(orphans->found) + " orphans";
  }
  say(err, closing_line + leftovers_text(leftovers));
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

}  // namespace zorv::batch
