#include "zorv/batch/workers.hpp"

#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "drm/file.hpp"
#include "zorv/interrupt.hpp"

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

BatchProgress::BatchProgress(std::ostream& err, bool enabled, unsigned columns,
                             std::optional<std::uint64_t> entries, Inputs inputs, int fd)
    : err_(err), columns_(columns), inputs_(std::move(inputs)), fd_(fd), count_(entries) {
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

void BatchProgress::draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::uint64_t entries = count_ ? *count_ : entries_read_.load(std::memory_order_relaxed);
  // A line that wraps could not be erased with a carriage return.
  const std::string text =
      fitted_progress_text(entries_done_.load(std::memory_order_relaxed), entries,
                           bytes_done_.load(std::memory_order_relaxed), total_, seconds, columns_);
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

}  // namespace zorv::batch
