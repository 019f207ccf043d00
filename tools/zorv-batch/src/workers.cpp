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

// Divides by 1024 until the value is below that or the last unit is reached, with one decimal for
// scaled values under 10: 1536 gives "1.5 KiB/s" and 20480 gives "20 KiB/s".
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
    // The thread must have ended before erase runs, as it also writes to err_ and shown_.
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

// What the closing line adds when the key service could not be reached:
// how often and why, the last reason curl gave.
std::string unreached_text(std::uint64_t unreached, const std::string& cause) {
  if (unreached == 0) return {};
  return "; the key service could not be reached for " + std::to_string(unreached) +
         (unreached == 1 ? " entry" : " entries") + (cause.empty() ? "" : " (" + cause + ")");
}

// One shard's run, verify or status, in the order of its steps: what is
// checked before anything is made, the report, the entries on the workers,
// the walk of --out, the summary and closing line.
class ShardRun {
 public:
  ShardRun(const RunOptions& options, Command command, std::istream& in, std::ostream& out,
           std::ostream& err, const zorv::Console& console)
      : options_(options),
        command_(command),
        in_(in),
        out_(out),
        err_(err),
        console_(console),
        selector_(options.shard) {}

  int run(const ShardWork& work) {
    if (auto failed = prepare()) return *failed;
    if (auto failed = open_report()) return *failed;
    const EntryWork entry_work = work(*profile_, root_, *out_tree_);
    const LoopEnd end = work_through(entry_work);
    if (end.fault) {
      say(err_, "internal fault: " + *end.fault);
      return kExitInternalFault;
    }
    if (end.unread) {
      say(err_, *end.unread);
      return kExitFailed;
    }
    const Selection selection = selector_.take();
    if (end.stopped) say_stopped(err_, *end.stopped, counts_.cancelled);
    walk_tree(selection, end.stopped.has_value());
    if (take_unsupported_note()) {
      say(err_, "the file system of " + shown(options_.out) +
                    " keeps no extended attributes: the next run hashes every input again");
    }
    return finish(selection.duplicates);
  }

 private:
  // Everything checked and opened before the first entry: the profile,
  // the root, --out (made for run, then held by one handle), the report's
  // place, and the manifest read through once. An exit status on failure.
  std::optional<int> prepare() {
    auto profile = find_profile(options_.profile);
    if (!profile) {
      say(err_, profile.error().explained());
      return kExitFailed;
    }
    profile_.emplace(std::move(*profile));
    root_ = path_from_utf8(options_.root);
    if (std::error_code ec; !fs::is_directory(root_, ec)) {
      say(err_, "the root " + shown(options_.root) + " is not a directory");
      return kExitFailed;
    }
    out_dir_ = path_from_utf8(options_.out);
    if (command_ == Command::Verify) {
      if (std::error_code ec; !fs::is_directory(out_dir_, ec)) {
        say(err_, "the output " + shown(options_.out) + " is not a directory");
        return kExitFailed;
      }
    }
    // Nothing the run reads or writes may be overwritten by its report.
    if (options_.report) {
      const auto conflict =
          report_conflict(path_from_utf8(*options_.report), options_.manifest, root_, out_dir_);
      if (conflict) {
        say(err_, "refusing the report " + shown(*options_.report) + ": " + *conflict);
        return kExitFailed;
      }
    }
    auto checked = check_manifest(options_, in_);
    if (!checked) {
      say(err_, checked.error());
      return kExitFailed;
    }
    entries_ = *checked;
    // The manifest is read as the entries are worked through; the shard
    // keeps of each entry only its path's hash (repeats, and the walk of
    // --out).
    auto reader = RecordReader::open(options_.manifest, in_, separator_of(options_));
    if (!reader) {
      say(err_, reader.error());
      return kExitFailed;
    }
    reader_.emplace(std::move(*reader));
    // Standard input's first record before anything is created: a manifest
    // that starts broken changes nothing.
    first_ = reader_->next();
    if (!first_) {
      say(err_, first_.error());
      return kExitFailed;
    }
    if (command_ == Command::Run) {
      if (auto made = create_dir_all(out_dir_); !made) {
        say(err_, "cannot create " + shown(options_.out) + ": " + made.error().text());
        return kExitFailed;
      }
    }
    // Looked up once: every entry is reached from this handle, whatever
    // happens to the parents of --out meanwhile.
    auto out_tree = open_tree(out_dir_);
    if (!out_tree && command_ == Command::Status &&
        out_tree.error().kind() == drm::ErrorKind::NotFound) {
      out_tree = TreeDir{Fd(), out_dir_};  // nothing made yet: every entry is new, no orphan
    }
    if (!out_tree) {
      say(err_, "cannot open " + shown(options_.out) + ": " + out_tree.error().text());
      return kExitFailed;
    }
    out_tree_.emplace(std::move(*out_tree));
    return std::nullopt;
  }

  // The report's leftover temporary files removed (those of a live writer,
  // another run's still going on somewhere, stay; the ones under --out go
  // once the entries are through, when every entry's output is known), and
  // the report made: written beside its final name and renamed at the end,
  // so that a run cut short leaves the previous report whole.
  std::optional<int> open_report() {
    if (!options_.report) return std::nullopt;
    const fs::path path = path_from_utf8(*options_.report);
    for (const auto& removed : remove_abandoned_report_temporaries(path)) say_leftover(removed);
    auto created = ReportFile::create(path);
    if (!created) {
      say(err_, "cannot create the report " + shown(*options_.report) + ": " +
                    created.error().text());
      return kExitFailed;
    }
    report_file_.emplace(std::move(*created));
    return std::nullopt;
  }

  std::ostream& report() { return report_file_ ? report_file_->stream() : out_; }

  void say_leftover(const fs::path& path) {
    ++leftovers_;
    say(err_, "removed the leftover temporary file " + shown(path.string()));
  }

  // The closing line's counts, without what the tree walk adds.
  std::string closing(double seconds) const {
    return (command_ == Command::Status
                ? status_closing_text(counts_, seconds)
                : closing_text(command_ == Command::Verify, counts_, seconds)) +
           unreached_text(unreached_, cause_);
  }

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  Summary summary(std::uint64_t duplicates) const {
    Summary summary;
    summary.shard = options_.shard;
    summary.counts = counts_;
    summary.duplicates = duplicates;
    summary.jobs = options_.jobs;
    summary.status = command_ == Command::Status;
    summary.leftovers_removed = leftovers_;
    summary.seconds = seconds();
    return summary;
  }

  // Every entry of the shard through the workers, each line into the
  // report in the manifest's order.
  LoopEnd work_through(const EntryWork& entry_work) {
    ReportLines lines(report());
    const bool shows = shows_batch_progress(options_, console_);
    BatchProgress progress(err_, shows, progress_columns(console_), entries_,
                           shows ? progress_inputs(options_, root_) : BatchProgress::Inputs(),
                           progress_fd(console_), options_.jobs);
    bool primed = true;  // first_ is the next record
    const EntrySource source = [&]() -> std::expected<std::optional<std::string>, std::string> {
      for (;;) {
        auto record = primed ? std::move(first_) : reader_->next();
        primed = false;
        if (!record || !*record) return record;
        if (selector_.admit(**record)) {
          if (!entries_) progress.read_one();
          return record;
        }
      }
    };
    // Lines are passed on one at a time, under the loop's lock.
    const auto pass_on = [&](const EntryResult& result, const std::string& line) {
      if (result.service == ServiceReply::Unreachable) {
        ++unreached_;
        if (!result.cause.empty()) cause_ = result.cause;
      }
      lines.write(line);
    };
    return run_entries(source, options_.jobs, options_.keep_going, entry_work, progress, counts_,
                       entry_line, pass_on, [&](int signo) {
                         progress.stop();
                         lines.stop();
                         interrupted(signo);
                       });
    // The progress line is erased here.
  }

  // Stopped by a signal: the entries finished so far, a summary that says
  // so, the closing line, then death by that signal. The tree is not walked
  // for orphans: the run did not get through.
  [[noreturn]] void interrupted(int signo) {
    Summary stopped = summary(selector_.duplicates());
    stopped.interrupted_by = signo;
    report() << summary_line(stopped) << '\n' << std::flush;
    if (report_file_ && report()) (void)report_file_->commit();
    say(err_, closing(stopped.seconds) + leftovers_text(leftovers_) + "; interrupted");
    DeferredStop::die(signo);
  }

  // The tree as a whole: what stands under --out that no entry accounts
  // for. Not removed after an early stop: the run did not get through its
  // entries (their outputs are known all the same: the cancelled ones were
  // read too). run without --delete removes the leftovers alone.
  void walk_tree(const Selection& selection, bool stopped) {
    if (!out_tree_->fd) return;
    mode_ = command_ != Command::Run                 ? WalkMode::Tell
            : options_.delete_orphans && !stopped ? WalkMode::Remove
                                                  : WalkMode::Leftovers;
    const OrphanTotals totals =
        find_orphans(*out_tree_, selection, options_.shard, mode_, [&](const Orphan& orphan) {
          if (orphan.leftover) say_leftover(out_dir_ / path_from_utf8(orphan.path));
          if (mode_ == WalkMode::Remove && !orphan.deleted) ++undeleted_;
          report() << orphan_line(orphan.path, orphan.deleted, orphan.temporary, orphan.error)
                   << '\n'
                   << std::flush;
        });
    if (mode_ != WalkMode::Leftovers) orphans_ = totals;
  }

  // The summary line, the closing line, the report renamed into place; the
  // exit status.
  int finish(std::uint64_t duplicates) {
    Summary done = summary(duplicates);
    if (orphans_) {
      done.orphans = orphans_->found;
      if (command_ == Command::Run) done.deleted = orphans_->deleted;
    }
    report() << summary_line(done) << '\n' << std::flush;
    std::string closing_line = closing(done.seconds);
    if (orphans_) {
      closing_line += command_ == Command::Run
                          ? "; " + std::to_string(orphans_->deleted) + " orphans deleted"
                          : "; " + std::to_string(orphans_->found) + " orphans";
    }
    say(err_, closing_line + leftovers_text(leftovers_));
    if (!report()) {
      say(err_, "cannot write the report");
      return kExitFailed;
    }
    if (report_file_) {
      if (auto committed = report_file_->commit(); !committed) {
        say(err_, "cannot write the report " + shown(*options_.report) + ": " +
                      committed.error().text());
        return kExitFailed;
      }
    }
    const bool tree_ok =
        !orphans_ || (orphans_->complete &&
                      (command_ == Command::Run ? undeleted_ == 0 : orphans_->found == 0));
    return counts_.ok() && tree_ok ? kExitOk : kExitFailed;
  }

  const RunOptions& options_;
  const Command command_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  const zorv::Console& console_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  std::optional<Profile> profile_;
  fs::path root_;
  fs::path out_dir_;
  std::optional<std::uint64_t> entries_;  // the shard's, when the manifest could be read ahead
  std::optional<RecordReader> reader_;
  std::expected<std::optional<std::string>, std::string> first_;
  ShardSelector selector_;
  std::optional<TreeDir> out_tree_;
  std::optional<ReportFile> report_file_;

  Counts counts_;
  std::uint64_t leftovers_ = 0;
  std::uint64_t unreached_ = 0;  // entries the key service could not be reached for
  std::string cause_;            // the last reason why
  WalkMode mode_ = WalkMode::Tell;
  std::optional<OrphanTotals> orphans_;  // when listed
  std::uint64_t undeleted_ = 0;
};

}  // namespace

int run_shard(const RunOptions& options, Command command, std::istream& in, std::ostream& out,
              std::ostream& err, const zorv::Console& console, const ShardWork& work) {
  return ShardRun(options, command, in, out, err, console).run(work);
}

}  // namespace zorv::batch
