// The progress renderer on a fake clock: when it shows, what it shows, how
// often it redraws, and that erasing leaves the screen as it was.
#include "progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zorv::pkg {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// Applies what a terminal does with printable text, "\b" and "\x1b[K" to one
// row, and returns the row.
std::string screen_row(const std::string& bytes) {
  std::string row;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\b') {
      if (cursor > 0) --cursor;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      row.resize(cursor);
      i += 2;
    } else {
      if (cursor < row.size()) {
        row[cursor] = bytes[i];
      } else {
        row.push_back(bytes[i]);
      }
      ++cursor;
    }
  }
  return row;
}

struct FakeClock {
  Time now{};
  ProgressLine::Clock fn() {
    return [this] { return now; };
  }
};

TEST(FormatBytes, Units) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(58ull << 20), "58.0 MiB");
  EXPECT_EQ(format_bytes(3ull << 40), "3.0 TiB");
}

TEST(ProgressLine, ShowsAfterTheDelayAndErasesCleanly) {
  FakeClock clock;
  std::ostringstream out;
  out << "clip.mp4";
  {
    ProgressLine line(out, "clip.mp4", 10ull << 20, 80, clock.fn());
    line.update(1ull << 20);
    clock.now += 400ms;
    line.update(2ull << 20);
    EXPECT_EQ(out.str(), "clip.mp4") << "nothing before half a second";

    clock.now += 600ms;  // 1 s in, 5 MiB of 20 MiB (both passes)
    line.update(5ull << 20);
    EXPECT_EQ(screen_row(out.str()), "clip.mp4   25% 5.0 MiB/20.0 MiB 5.0 MiB/s");

    clock.now += 100ms;  // too soon for a redraw
    line.update(6ull << 20);
    EXPECT_EQ(screen_row(out.str()), "clip.mp4   25% 5.0 MiB/20.0 MiB 5.0 MiB/s");

    clock.now += 150ms;
    line.update(20ull << 20);
    EXPECT_EQ(screen_row(out.str()), "clip.mp4  100% 20.0 MiB/20.0 MiB 16.0 MiB/s");

    clock.now += 1s;  // a shorter text leaves nothing of the longer one
    line.update(20ull << 20);
    EXPECT_EQ(screen_row(out.str()), "clip.mp4  100% 20.0 MiB/20.0 MiB 8.9 MiB/s");
  }  // erased on the way out
  out << " ...Done";
  EXPECT_EQ(screen_row(out.str()), "clip.mp4 ...Done");
}

TEST(ProgressLine, StaysSilentWhereItCouldNotBeErased) {
  const struct {
    const char* what;
    std::string path;
    std::uint64_t size;
    unsigned columns;
  } cases[] = {
      {"width unknown", "a", 1 << 20, 0},
      {"empty file", "a", 0, 80},
      {"text wider than the row", "a", 1 << 20, 30},
      {"path fills the row exactly", std::string(80, 'a'), 1 << 20, 80},
      {"not plain ascii", "\xC3\xA9.mp4", 1 << 20, 80},
      {"control character", "a\tb", 1 << 20, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    std::ostringstream out;
    {
      ProgressLine line(out, c.path, c.size, c.columns, clock.fn());
      clock.now += 2s;
      line.update(c.size);
    }
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ProgressLine, WrappedPathUsesTheColumnsLeftOnItsLastRow) {
  // 70 characters on a 40-column terminal end at column 30: 9 columns are
  // left, too few; on a 60-column one they end at column 10.
  const std::string path(70, 'p');
  for (const unsigned columns : {40u, 60u}) {
    SCOPED_TRACE(columns);
    FakeClock clock;
    std::ostringstream out;
    ProgressLine line(out, path, 1 << 20, columns, clock.fn());
    clock.now += 1s;
    line.update(1 << 20);
    EXPECT_EQ(out.str().empty(), columns == 40u) << out.str();
    line.erase();
    EXPECT_EQ(screen_row(out.str()), "");
  }
}

}  // namespace
}  // namespace zorv::pkg
