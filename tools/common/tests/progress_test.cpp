// The progress renderer on a fake clock and a fake terminal: widths in
// columns, where the text goes and which form fits, how often it redraws,
// and that erasing (also from a signal handler) leaves the screen exactly
// as the same output without progress.
#include "zorv/progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "terminal.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using drm::test::terminal_rows;
using Rows = std::vector<std::string>;
using Time = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// 20 columns, 27 bytes: an accent, an em dash, an accent.
const std::string kCafe = "Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9pisode 1.bin";

struct FakeClock {
  Time now{};
  ProgressLine::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressFormat, BytesAndDurations) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(58 * kMiB), "58.0 MiB");
  EXPECT_EQ(format_bytes(3ull << 40), "3.0 TiB");
  EXPECT_EQ(format_duration(0s), "0:00");
  EXPECT_EQ(format_duration(61s), "1:01");
  EXPECT_EQ(format_duration(3599s), "59:59");
  EXPECT_EQ(format_duration(3723s), "1:02:03");
}

TEST(ProgressWidth, ColumnsNotBytes) {
  const struct {
    std::string text;
    std::optional<std::size_t> width;
  } cases[] = {
      {"clip.mp4", 8},
      {kCafe, 20},
      {"e\xCC\x81", 1},                     // e + combining acute accent
      {"\xE6\xBC\xA2\xE5\xAD\x97.mp4", 8},  // two CJK ideographs
      {"", 0},
      {"a\tb", std::nullopt},     // control character
      {"a\x1b[1mb", std::nullopt},
      {"\xC3", std::nullopt},     // cut short
      {"\xFF", std::nullopt},     // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(ProgressWidth, WhereTextEndsOnItsLastRow) {
  const std::string wide = "\xE6\xBC\xA2";  // two columns
  const struct {
    std::string what;
    std::string text;
    unsigned columns;
    std::size_t column;
    std::size_t last_row_start;
  } cases[] = {
      {"one row", "abc", 10, 3, 0},
      {"exactly full: waiting to wrap", "abcdefghij", 10, 10, 0},
      {"wraps", "abcdefghijk", 10, 1, 10},
      {"wide character wraps whole", "abcdefghi" + wide, 10, 2, 9},
      {"combining mark stays on the full row", "abcdefghie\xCC\x81", 10, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = text_end(c.text, c.columns);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->column, c.column);
    EXPECT_EQ(end->last_row_start, c.last_row_start);
  }
  EXPECT_FALSE(text_end("a\tb", 10));
  EXPECT_FALSE(text_end(wide, 1)) << "a character wider than the terminal";
}

TEST(ProgressLine, NamesThePassAndErasesBeforeTheOutcome) {
  FakeClock clock;
  std::ostringstream out;
  out << "clip.mp4";
  {
    ProgressLine line(out, "clip.mp4", 80, {1, 1}, clock.fn());
    line.pass("hashing", 20 * kMiB);
    line.update(kMiB);
    clock.now += 400ms;
    line.update(2 * kMiB);
    EXPECT_EQ(out.str(), "clip.mp4") << "nothing before half a second";

    clock.now += 600ms;  // 1 s in, 5 MiB of 20
    line.update(5 * kMiB);
    EXPECT_EQ(terminal_rows(out.str(), 80),
              Rows{"clip.mp4  hashing 20.0 MiB: 25% 5.0 MiB/s 0:03 left"});

    clock.now += 100ms;  // too soon for a redraw
    line.update(6 * kMiB);
    EXPECT_EQ(terminal_rows(out.str(), 80),
              Rows{"clip.mp4  hashing 20.0 MiB: 25% 5.0 MiB/s 0:03 left"});

    clock.now += 50ms;  // the end of a pass is drawn at once
    line.update(20 * kMiB);
    EXPECT_EQ(terminal_rows(out.str(), 80), Rows{"clip.mp4  hashing 20.0 MiB: 100% 17.4 MiB/s"});

    clock.now += 10ms;  // so is a new pass; its rate is not known yet
    line.pass("encrypting", 20 * kMiB);
    line.update(0);
    EXPECT_EQ(terminal_rows(out.str(), 80), Rows{"clip.mp4  encrypting 20.0 MiB: 0%"});

    clock.now += 2s;
    line.update(10 * kMiB);
    EXPECT_EQ(terminal_rows(out.str(), 80),
              Rows{"clip.mp4  encrypting 20.0 MiB: 50% 5.0 MiB/s 0:02 left"});
  }  // erased on the way out
  out << " ...Done";
  EXPECT_EQ(terminal_rows(out.str(), 80), Rows{"clip.mp4 ...Done"});
}

// The same moment of the same file at every width: the richest form that
// fits, on the path's row when it shows as much there, else on the row
// below; and after erasing, the screen of a run without progress.
TEST(ProgressLine, FallsBackToShorterFormsDownToThePercentage) {
  const struct {
    unsigned columns;
    Rows shown;
  } cases[] = {
      {120, {kCafe + "  2/3 hashing 1.0 GiB: 50% 512.0 MiB/s 0:01 left"}},
      {60, {kCafe, "  2/3 hashing 1.0 GiB: 50% 512.0 MiB/s 0:01 left"}},
      {40, {kCafe, "  2/3 hashing 1.0 GiB: 50% 0:01 left"}},
      {30, {kCafe, "  2/3 hashing 50% 0:01 left"}},
      {24, {kCafe, "  hashing 50% 0:01 left"}},
      {20, {kCafe, "  hashing 50%"}},
      {12, {"Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9piso", "de 1.bin", "  50%"}},
      {13, {"Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9pisod", "e 1.bin  50%"}},
      {8, {"Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9", "pisode 1", ".bin", "  50%"}},
      {5, {"Caf\xC3\xA9 ", "\xE2\x80\x94 \xC3\xA9pi", "sode ", "1.bin"}},  // too narrow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    FakeClock clock;
    std::ostringstream out;
    out << kCafe;
    {
      ProgressLine line(out, kCafe, c.columns, {2, 3}, clock.fn());
      line.pass("hashing", kGiB);
      clock.now += 1s;
      line.update(kGiB / 2);
      EXPECT_EQ(terminal_rows(out.str(), c.columns), c.shown);
    }
    out << " ...Done\n";
    EXPECT_EQ(terminal_rows(out.str(), c.columns), terminal_rows(kCafe + " ...Done\n", c.columns));
  }
}

// Once a file's progress has moved to the row below it stays there, so a
// text that grows and shrinks by a few columns does not jump between rows.
TEST(ProgressLine, StaysOnTheRowBelowOnceThere) {
  FakeClock clock;
  std::ostringstream out;
  const std::string path(30, 'p');
  out << path;
  ProgressLine line(out, path, 60, {1, 1}, clock.fn());
  line.pass("hashing", 100 * kGiB);
  clock.now += 1s;
  line.update(kGiB);  // "  hashing 100.0 GiB: 1% 1.0 GiB/s 1:39 left" does not fit beside the path
  EXPECT_EQ(terminal_rows(out.str(), 60).size(), 2u) << out.str();
  clock.now += 98s;
  line.update(99 * kGiB);  // shorter now, would fit beside it
  const Rows rows = terminal_rows(out.str(), 60);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "  hashing 100.0 GiB: 99% 1.0 GiB/s 0:01 left");
  line.erase();
  EXPECT_EQ(terminal_rows(out.str(), 60), Rows{path});
}

// A path that fills its row exactly leaves the terminal waiting to wrap;
// after erasing, the outcome must still start on the next row.
TEST(ProgressLine, PathFillingItsRowKeepsThePendingWrap) {
  const std::string path(40, 'p');
  FakeClock clock;
  std::ostringstream out;
  out << path;
  {
    ProgressLine line(out, path, 40, {1, 1}, clock.fn());
    line.pass("hashing", kMiB);
    clock.now += 1s;
    line.update(kMiB / 4);
    EXPECT_EQ(terminal_rows(out.str(), 40), (Rows{path, "  hashing 1.0 MiB: 25% 0:03 left"}))
        << "shown on the row below";
  }
  out << " ...Done";
  EXPECT_EQ(terminal_rows(out.str(), 40), (Rows{path, " ...Done"}));
}

// A wait is shown at once, in place of the pass already drawn or of
// nothing yet, in the richest form that fits; erasing leaves the screen of
// a run without progress.
TEST(ProgressLine, SaysWhatTheFileWaitsFor) {
  const std::string wait = "waiting for the lock on the existing output";
  const struct {
    unsigned columns;
    bool pass_drawn;  // a pass was on screen when the wait began
    Rows shown;
  } cases[] = {
      {120, false, {kCafe + "  2/3 " + wait}},
      {120, true, {kCafe + "  2/3 " + wait}},
      {60, false, {kCafe, "  2/3 " + wait}},
      {48, true, {kCafe, "  " + wait}},
      {40, false, {kCafe + "  waiting"}},
      {40, true, {kCafe, "  waiting"}},  // below since the pass was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << (c.pass_drawn ? " after a pass" : ""));
    FakeClock clock;
    std::ostringstream out;
    out << kCafe;
    {
      ProgressLine line(out, kCafe, c.columns, {2, 3}, clock.fn());
      line.pass("encrypting", kGiB);
      if (c.pass_drawn) {
        clock.now += 1s;
        line.update(kGiB);
        ASSERT_NE(terminal_rows(out.str(), c.columns), Rows{kCafe});
      }
      line.waiting(wait);
      EXPECT_EQ(terminal_rows(out.str(), c.columns), c.shown);
      clock.now += 1s;
      line.update(kGiB);
      EXPECT_EQ(terminal_rows(out.str(), c.columns), c.shown) << "the wait stays";
    }
    out << " ...Done\n";
    EXPECT_EQ(terminal_rows(out.str(), c.columns), terminal_rows(kCafe + " ...Done\n", c.columns));
  }
}

TEST(ProgressLine, StaysSilentWhereItCannotWork) {
  const struct {
    const char* what;
    std::string path;
    std::uint64_t size;
    unsigned columns;
  } cases[] = {
      {"width unknown", "a", kMiB, 0},
      {"empty file", "a", 0, 80},
      {"control character", "a\tb", kMiB, 80},
      {"invalid UTF-8", "a\xFF", kMiB, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    std::ostringstream out;
    {
      ProgressLine line(out, c.path, c.columns, {1, 2}, clock.fn());
      line.pass("hashing", c.size);
      clock.now += 2s;
      line.update(c.size / 2);
    }
    EXPECT_EQ(out.str(), "");
  }
}

// What a signal handler writes erases the text; the line then knows it is
// gone and writes nothing more for it.
TEST(ProgressLine, EraseNowFromASignalHandler) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto drain = [&] {
    std::string bytes(4096, '\0');
    const ssize_t n = ::read(fds[0], bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  };

  for (const unsigned columns : {80u, 30u}) {  // the path's row, the row below
    SCOPED_TRACE(columns);
    FakeClock clock;
    std::ostringstream out;
    out << kCafe;
    ProgressLine line(out, kCafe, columns, {1, 2}, clock.fn(), fds[1]);
    line.pass("decrypting", kGiB);
    clock.now += 1s;
    line.update(kGiB / 4);
    ASSERT_NE(terminal_rows(out.str(), columns), Rows{kCafe});

    erase_progress_now();
    out << drain();
    EXPECT_EQ(terminal_rows(out.str(), columns), Rows{kCafe});
    const std::size_t before = out.str().size();
    line.erase();
    EXPECT_EQ(out.str().size(), before) << "erased twice";

    // Drawn again afterwards, and erased by the handler a second time.
    clock.now += 1s;
    line.update(kGiB / 2);
    erase_progress_now();
    out << drain();
    EXPECT_EQ(terminal_rows(out.str(), columns), Rows{kCafe});
  }
  ::write(fds[1], "x", 1);
  erase_progress_now();  // nothing shown: writes nothing
  EXPECT_EQ(drain(), "x");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zorv
