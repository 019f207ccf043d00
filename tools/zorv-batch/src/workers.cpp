#include "zorv/batch/workers.hpp"

#include <cmath>
#include <cstdio>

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
  std::string text = progress_text(entries_done_.load(std::memory_order_relaxed), entries,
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

}  // namespace zorv::batch
