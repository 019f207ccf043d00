#include "zorv/batch/workers.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <optional>
#include <utility>

#include "drm/error.hpp"
#include "drm/file.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/batch/records.hpp"
#include "zorv/batch/report_file.hpp"
#include "zorv/batch/tree.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/paths.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;

namespace {

// The entries of this process's shard, the manifest read a record at a
// time: only the entries selected are kept.
std::expected<Selection, std::string> read_manifest(const RunOptions& options, std::istream& in) {
  auto reader = RecordReader::open(options.manifest, in, options.null_separated ? '\0' : '\n');
  if (!reader) return std::unexpected(reader.error());
  ShardSelector selector(options.shard);
  for (;;) {
    auto record = reader->next();
    if (!record) return std::unexpected(record.error());
    if (!*record) return selector.take();
    selector.add(std::move(**record));
  }
}

}  // namespace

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

std::string progress_text(std::uint64_t entries_done, std::uint64_t entries,
                          std::uint64_t bytes_done, std::optional<std::uint64_t> total_bytes,
                          double seconds) {
  std::string text = std::to_string(entries_done) + "/" + std::to_string(entries) +
                     " entries, " + format_bytes(bytes_done);
  if (total_bytes) text += " of " + format_bytes(*total_bytes);
  if (bytes_done > 0 && seconds > 0) {
    const double rate = static_cast<double>(bytes_done) / seconds;
    text += ", " + format_rate(rate);
    if (total_bytes && *total_bytes >= bytes_done) {
      const double left = static_cast<double>(*total_bytes - bytes_done) / rate;
      text += ", " + format_duration(std::chrono::seconds(std::llround(left))) + " left";
    }
  }
  return text;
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

BatchProgress::BatchProgress(std::ostream& err, bool enabled, unsigned columns,
                             std::vector<fs::path> inputs, int fd)
    : err_(err), columns_(columns), inputs_(std::move(inputs)), fd_(fd), count_(inputs_.size()) {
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
  for (const auto& input : inputs_) {
    if (token.stop_requested()) return;
    if (input.empty()) continue;
    if (const auto stat = drm::stat_path(input); stat && stat->type == drm::FileType::Regular) {
      total += stat->size;
    }
    if (std::chrono::steady_clock::now() >= next_draw) {
      draw();
      next_draw += kInterval;
    }
  }
  total_ = total;
  for (;;) {
    if (!wait_until(next_draw)) return;
    draw();
    next_draw = std::max(next_draw + kInterval, std::chrono::steady_clock::now());
  }
}

void BatchProgress::draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = progress_text(entries_done_.load(std::memory_order_relaxed), count_,
                                   bytes_done_.load(std::memory_order_relaxed), total_, seconds);
  // A line that wraps could not be erased with a carriage return.
  if (columns_ > 1 && text.size() >= columns_) text.resize(columns_ - 1);
  withdraw_erase(fd_);
  err_ << "\r\x1b[K" << text << std::flush;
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

std::vector<fs::path> input_paths(const std::vector<std::string>& entries, const fs::path& root) {
  std::vector<fs::path> inputs;
  inputs.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto relative = relative_path(entry);
    inputs.push_back(relative ? root / path_from_utf8(*relative) : fs::path());
  }
  return inputs;
}

void say_stopped(std::ostream& err, const std::string& reason, std::uint64_t cancelled) {
  say(err, "stopped early: " + reason + "; " + std::to_string(cancelled) +
               " entries cancelled (--keep-going tries every entry)");
}

int run_shard(const RunOptions& options, bool verifying, std::istream& in, std::ostream& out,
              std::ostream& err, const zorv::Console& console, const ShardWork& work) {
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
  auto read = read_manifest(options, in);
  if (!read) {
    say(err, read.error());
    return kExitFailed;
  }
  const Selection selection = std::move(*read);

  if (!verifying) {
    if (auto made = create_dir_all(out_dir); !made) {
      say(err, "cannot create " + shown(options.out) + ": " + made.error().text());
      return kExitFailed;
    }
  }
  // Looked up once: every entry is reached from this handle, whatever
  // happens to the parents of --out meanwhile.
  auto out_tree = open_tree(out_dir);
  if (!out_tree) {
    say(err, "cannot open " + shown(options.out) + ": " + out_tree.error().text());
    return kExitFailed;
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

  const EntryWork entry_work = work(*profile, root, *out_tree, selection.entries);
  Counts counts;
  LoopEnd end;
  {
    BatchProgress progress(err, shows_batch_progress(options, console), columns_of(console),
                           input_paths(selection.entries, root), progress_fd(console));
    end = run_entries(
        selection.entries, options.jobs, options.keep_going, entry_work, progress, counts,
        [&](const EntryResult& result) { report << entry_line(result) << '\n' << std::flush; });
  }  // erases the progress line
  if (end.fault) {
    say(err, "internal fault: " + *end.fault);
    return kExitInternalFault;
  }
  if (end.stopped) say_stopped(err, *end.stopped, counts.cancelled);

  Summary summary;
  summary.shard = options.shard;
  summary.counts = counts;
  summary.duplicates = selection.duplicates;
  summary.jobs = options.jobs;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report << summary_line(summary) << '\n' << std::flush;
  say(err, closing_text(verifying, counts, summary.seconds));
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
  return counts.ok() ? kExitOk : kExitFailed;
}

}  // namespace zorv::batch
