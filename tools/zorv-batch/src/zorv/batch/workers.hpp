// What `run` and `verify` share: the worker threads over the entries of a
// shard, stopping early when the key service cannot serve any entry, the
// progress line on a terminal and the closing summary on standard error.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drm/packager.hpp"
#include "zorv/batch/entry.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/run.hpp"
#include "zorv/interrupt.hpp"
#include "zorv/profile.hpp"
#include "zorv/progress.hpp"

namespace zorv::batch {

// "zorv-batch: <message>" on a line of its own.
void say(std::ostream& err, const std::string& message);
// Command-line text quoted with control characters escaped, fit for a
// terminal.
std::string shown(std::string_view text);

// Each worker's chunk buffer: fewer, larger reads and writes than zorv-pkg's
// 16 KiB ones. On 96 MiB files with two workers, 1 MiB took 6 % less time
// than 256 KiB and 12 % less than 64 KiB; 2 MiB was no faster and 4 MiB
// slower. The workers of a run share kWorkerChunkBudget, so a run with many
// jobs reads in smaller chunks (never below kMinWorkerChunkSize) and its
// buffers stay small.
inline constexpr std::size_t kMaxWorkerChunkSize = std::size_t{1} << 20;
inline constexpr std::size_t kMinWorkerChunkSize = std::size_t{64} << 10;
inline constexpr std::size_t kWorkerChunkBudget = std::size_t{8} << 20;

// The chunk size of each of `jobs` workers: a whole number of pages.
constexpr std::size_t worker_chunk_size(unsigned jobs) {
  const std::size_t share = kWorkerChunkBudget / std::max(jobs, 1u);
  return std::clamp(share, kMinWorkerChunkSize, kMaxWorkerChunkSize) / 4096 * 4096;
}
static_assert(worker_chunk_size(1) == kMaxWorkerChunkSize);
static_assert(worker_chunk_size(12) % 4096 == 0);
static_assert(worker_chunk_size(1024) == kMinWorkerChunkSize);

// One entry's work: the entry as the manifest writes it in, its result out.
// `reached`, which may be empty, is told how many of the entry's bytes
// count as done while it is under way (process_entry says how).
using EntryWork =
    std::function<EntryResult(const std::string& entry, const drm::ProgressFn& reached)>;
// Makes the work of a shard once the profile is loaded and the folders
// checked; `out` (--out, opened once for the whole run) outlives the work.
using ShardWork = std::function<EntryWork(const Profile& profile, const std::filesystem::path& root,
                                          const TreeDir& out)>;
// The next entry of the shard, nothing at the end, or why the manifest
// cannot be read on.
using EntrySource = std::function<std::expected<std::optional<std::string>, std::string>()>;
// What run, verify and status share around their work: the profile, the
// root and output folders (created for run, required for verify), the
// refused report paths, the manifest's shard, the report written through a
// temporary file, the workers, the walk of --out for its orphans (verify,
// status, run --delete) or leftover temporary files (run), the progress
// line and the closing line. Returns the exit status.
int run_shard(const RunOptions& options, Command command, std::istream& in, std::ostream& out,
              std::ostream& err, const zorv::Console& console, const ShardWork& work);

// Whether a run with `options` draws a progress line.
bool shows_batch_progress(const RunOptions& options, const zorv::Console& console);
// The width of the terminal the progress line is drawn on, 0 when unknown,
// asked anew at each call: standard error's on a real console (standard
// output may be a file or a pipe meanwhile), the console's own in tests.
std::function<unsigned()> progress_columns(const zorv::Console& console);
// The descriptor erase_progress_now() writes the progress line's erasure
// to: standard error's on a real console, none otherwise.
int progress_fd(const zorv::Console& console);
// The input path of an entry (empty for an entry that names none).
std::filesystem::path input_path(const std::string& entry, const std::filesystem::path& root);
// The one message of a batch that stopped early.
void say_stopped(std::ostream& err, const std::string& reason, std::uint64_t cancelled);

// Entries in a row whose key request could not reach the service before a
// batch stops early.
inline constexpr int kUnreachableLimit = 5;

// "12/48 entries, 1.2 GiB of 4.0 GiB, 109 MiB/s, 0:26 left". The total and
// the time left only once the total is known; the rate and the time left
// only once some bytes are done.
std::string progress_text(std::uint64_t entries_done, std::uint64_t entries,
                          std::uint64_t bytes_done, std::optional<std::uint64_t> total_bytes,
                          double seconds);

// The progress text that fits in `columns` - 1 characters (the last column
// stays free, so the line never wraps): parts are dropped in a fixed
// order, the rate first, then the bytes, then the time left, before the
// entries alone are cut. 0 columns: unknown, the whole text.
std::string fitted_progress_text(std::uint64_t entries_done, std::uint64_t entries,
                                 std::uint64_t bytes_done,
                                 std::optional<std::uint64_t> total_bytes, double seconds,
                                 unsigned columns);

// "109 MiB/s", "2.5 KiB/s": no decimals from 10 units up.
std::string format_rate(double bytes_per_second);

// The closing line, without "zorv-batch: " and line end:
// "48 done, 0 skipped, 1 failed, 2 missing in 4.7 s (512.0 MiB, 109 MiB/s)"
// (verify: "N verified, M mismatch, F failed, X missing ..."), with
// "K cancelled" added when any entry was.
std::string closing_text(bool verify, const Counts& counts, double seconds);

// The progress line of a batch on standard error. Workers report how far
// they are into the entry under way and the entries they finish
// (lock-free), so a large file moves the line while it is read; a thread of
// its own draws the line from kDelay on,
// five times a second, so it shows while the first entries are still in
// flight, and erases it at the end. The total size comes from a stat of
// every input made on that thread while the workers already run (the
// inputs come from a reading of the manifest of its own): it costs nothing
// when no line is shown and delays no entry, and the total is known early,
// which growing it as entries are reached would not give. Without such a
// reading (a manifest on standard input) the line counts the entries read
// so far and gives no total size.
class BatchProgress {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{200};

  // The entries' input paths one at a time (empty for an entry that names
  // none), nothing at the end.
  using Inputs = std::function<std::optional<std::filesystem::path>()>;
  // `columns`: the terminal's width, asked at every drawing (0 or none:
  // unknown). `entries`: the shard's count when known. `inputs`: the input
  // paths, when they can be had. `fd` is the descriptor behind `err` for
  // erase_progress_now(), or -1. `workers`: how many report.
  BatchProgress(std::ostream& err, bool enabled, std::function<unsigned()> columns,
                std::optional<std::uint64_t> entries, Inputs inputs, int fd, unsigned workers);
  ~BatchProgress();  // stops drawing and erases
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  // Whether the line is drawn: without it, nothing need be reported.
  bool enabled() const { return enabled_; }
  // Worker `worker` (below `workers`) is `bytes` into its entry under way;
  // the most it has told for that entry counts. Only that worker calls it.
  void reached(unsigned worker, std::uint64_t bytes) {
    Share& share = shares_[worker];
    if (bytes <= share.entry) return;
    share.entry = bytes;
    share.bytes.store(share.finished + bytes, std::memory_order_relaxed);
  }
  // Worker `worker` finished an entry: its bytes are the result's, however
  // far it had reached. Only that worker calls it.
  void finished(unsigned worker, const EntryResult& result) {
    Share& share = shares_[worker];
    share.finished += result.bytes;
    share.entry = 0;
    share.bytes.store(share.finished, std::memory_order_relaxed);
    share.entries.store(share.entries.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  }
  // The entries finished.
  std::uint64_t entries_done() const;
  // The bytes done: those of the entries finished and of those under way.
  std::uint64_t bytes_done() const;
  // The text the line shows now, fitted to the width asked for now. Only
  // where the line is not drawn by its thread (tests), or on that thread.
  std::string text();
  // One more entry read from a manifest whose length was not known.
  void read_one() { entries_read_.fetch_add(1, std::memory_order_relaxed); }
  // Stops drawing and erases what is shown; idempotent.
  void stop();

 private:
  // One worker's counts, on a cache line of its own: written by the worker
  // alone, read by the drawing thread. (Counters shared by the workers cost
  // a re-run of small files several per cent, the line passing between
  // their processors at every entry.)
  struct alignas(64) Share {
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> bytes{0};  // finished + entry
    std::uint64_t finished = 0;           // of the entries it finished
    std::uint64_t entry = 0;              // into the one under way
  };

  void tick(std::stop_token token);
  void draw();
  void erase();

  std::ostream& err_;
  bool enabled_;
  std::function<unsigned()> columns_;
  Inputs inputs_;
  int fd_;
  std::optional<std::uint64_t> count_;
  std::atomic<std::uint64_t> entries_read_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  unsigned workers_;
  std::unique_ptr<Share[]> shares_;
  std::optional<std::uint64_t> total_;  // the drawing thread's own
  bool shown_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// How a loop over the entries ended.
struct LoopEnd {
  std::optional<std::string> fault;    // an internal fault stopped the workers
  std::optional<std::string> stopped;  // why the batch stopped early
  std::optional<std::string> unread;   // why the manifest could not be read on
};

// Entries started but not yet passed on, at most: the report's order is
// the manifest's, so a slow entry holds back those after it, and memory
// stays bounded however long the manifest is.
inline constexpr std::size_t kMinWindow = 4096;

// Runs process(entry, reached) for every entry `source` gives, on `jobs`
// threads, and hands each result with its line, format(result), to
// sink(result, line) in the entries' order; `reached` passes the entry's
// bytes on to `progress` (empty when it draws nothing). The line is made by
// the worker that ran the entry before it takes the lock, which is held
// only to file the result and pass on what is in order. The worker that
// completes the oldest outstanding entry passes it on, with every later one
// already complete, while it holds the lock: the calling thread only waits
// for the workers, so finishing a file wakes no other thread. Only a window
// of entries is held at a time; a worker waits while it is full.
//
// Unless `keep_going`, a 401 from the key service, or kUnreachableLimit
// entries in a row (in the order they finish) whose request could not
// reach it, stops the batch: no entry starts after that, those in flight
// end, and every entry not started gets a Cancelled result with the reason.
// Entries that make no request (skipped, missing) neither count nor break
// the row.
//
// With `interrupted`, the first stop signal (but SIGPIPE) is deferred while
// the workers run (zorv::DeferredStop): the calling thread then takes the
// lock, so that no further result passes on, and calls interrupted(signo)
// with `counts` of what has, which writes its record and ends the process
// (it never returns).
template <typename Process, typename Format, typename Sink>
LoopEnd run_entries(const EntrySource& source, unsigned jobs, bool keep_going, Process&& process,
                    BatchProgress& progress, Counts& counts, Format&& format, Sink&& sink,
                    const std::function<void(int signo)>& interrupted = {}) {
  const std::size_t window_size = std::max<std::size_t>(kMinWindow, std::size_t{4} * jobs);
  struct Finished {
    EntryResult result;
    std::string line;
  };
  std::deque<std::optional<Finished>> window;  // from the oldest entry not passed on
  std::uint64_t base = 0;                         // the number of that entry
  std::mutex mutex;
  std::condition_variable room;
  bool ended = false;  // the source has no more
  std::atomic<bool> stop{false};
  LoopEnd end;
  int unreachable = 0;

  const auto pass_on = [&](const EntryResult& result, const std::string& line) {
    counts.add(result);
    sink(result, line);
  };
  const auto work = [&](unsigned worker) {
    // Told as the entry's bytes are read, when the line is drawn.
    const drm::ProgressFn reached =
        progress.enabled()
            ? drm::ProgressFn([&progress, worker](std::uint64_t bytes) {
                progress.reached(worker, bytes);
              })
            : drm::ProgressFn();
    // The entry last run, filed under the lock that takes the next one: the
    // lock is taken once an entry, not twice.
    std::optional<std::pair<std::uint64_t, Finished>> ran;
    const auto file = [&](std::uint64_t number, Finished finished) {
      const EntryResult& result = finished.result;
      if (!keep_going && !end.stopped) {
        switch (result.service) {
          case ServiceReply::Refused:
            end.stopped = "the key service refused the API key (" + result.error + ")";
            break;
          case ServiceReply::Unreachable:
            if (++unreachable >= kUnreachableLimit) {
              end.stopped = "the key service could not be reached for " +
                            std::to_string(kUnreachableLimit) + " entries in a row (" +
                            result.error + (result.cause.empty() ? "" : ": " + result.cause) +
                            ")";
            }
            break;
          case ServiceReply::Answered: unreachable = 0; break;
          case ServiceReply::NotAsked: break;
        }
        if (end.stopped) stop = true;
      }
      window[static_cast<std::size_t>(number - base)] = std::move(finished);
      while (!window.empty() && window.front()) {
        pass_on(window.front()->result, window.front()->line);
        window.pop_front();
        ++base;
      }
      room.notify_all();
    };
    try {
      for (;;) {
        std::string entry;
        std::uint64_t number = 0;
        {
          std::unique_lock lock(mutex);
          if (ran) {
            auto [at, finished] = std::move(*ran);
            ran.reset();
            file(at, std::move(finished));
          }
          room.wait(lock, [&] { return stop || ended || window.size() < window_size; });
          if (stop || ended) return;
          auto next = source();
          if (!next || !*next) {
            if (!next) {
              end.unread = next.error();
              stop = true;
            }
            ended = true;
            room.notify_all();
            return;
          }
          entry = std::move(**next);
          number = base + window.size();
          window.emplace_back();
        }
        EntryResult result = process(entry, reached);
        progress.finished(worker, result);
        std::string line = format(result);
        ran.emplace(number, Finished{std::move(result), std::move(line)});
      }
    } catch (const std::exception& e) {
      // drm::InternalFault or memory exhaustion: nothing sensible is left
      // to do for any entry.
      const std::lock_guard lock(mutex);
      if (!end.fault) end.fault = e.what();
      stop = true;
      room.notify_all();
    }
  };

  {
    std::optional<DeferredStop> deferred;
    if (interrupted && jobs > 0) deferred.emplace();
    std::atomic<unsigned> running{jobs};
    const auto worker = [&](unsigned number) {
      work(number);
      if (running.fetch_sub(1) == 1 && deferred) deferred->wake();
    };
    // Last, so that the workers are joined before what they use goes.
    std::vector<std::jthread> workers;
    workers.reserve(jobs);
    {
      // The workers start with the stop signals held and keep them so: a
      // stop is handled on the calling thread, which only waits. SIGPIPE
      // stays with the worker that writes the report into a closed pipe.
      const SignalsHeld held(SignalsHeld::Which::AllButPipe);
      for (unsigned t = 0; t < jobs; ++t) workers.emplace_back(worker, t);
    }  // lets the signals through
    if (deferred) {
      int signo = deferred->wait();
      if (signo == 0) signo = deferred->end();
      if (signo != 0) {
        const std::lock_guard lock(mutex);
        stop = true;
        room.notify_all();
        interrupted(signo);
      }
    }
  }  // joins
  if (end.fault || end.unread || !end.stopped) return end;
  // Stopped early: what was started has ended and been passed on; the rest
  // of the manifest is cancelled.
  for (;;) {
    auto next = source();
    if (!next) {
      end.unread = next.error();
      return end;
    }
    if (!*next) return end;
    EntryResult cancelled;
    cancelled.path = std::move(**next);
    cancelled.status = Status::Cancelled;
    cancelled.error = *end.stopped;
    pass_on(cancelled, format(cancelled));
  }
}

}  // namespace zorv::batch
