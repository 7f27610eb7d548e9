// The progress texts: byte counts, rates, time left, the terminal bar and the plain lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ProgressDisplay.h"

using gallery_export::ProgressState;

namespace {

// Checks the progress output from the bottom up: number formats first, then the bar and the line
// composed from them, then the display that decides when to print. A ProgressState carries, in
// this order, items done, items in total, failures, bytes and seconds, and the rate and time left
// are derived from it. The display tests feed a sequence of states into a string stream and
// compare the text, once for plain output and once for a terminal.
TEST(ProgressText, BytesRatesAndDurations) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1000. The unit is chosen after rounding: 999949 bytes give 999.9 kB, but 999950
  // would round to 1000.0 kB and so moves on to 1.0 MB.
  const Case cases[] = {{0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},
                        {1500, "1.5 kB"},    {999949, "999.9 kB"},    {999950, "1.0 MB"},
                        {12345678, "12.3 MB"}, {1000000000, "1.0 GB"}, {UINT64_MAX, "18.4 EB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(gallery_export::formatBytes(c.bytes), c.text);
  }
  EXPECT_EQ(gallery_export::formatRate(3000, 2.0), "1.5 kB/s");
  EXPECT_EQ(gallery_export::formatRate(3000, 0.0), "-");
  EXPECT_EQ(gallery_export::formatDuration(0), "0:00");
  EXPECT_EQ(gallery_export::formatDuration(65.4), "1:05");
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the hour part is left out below one hour.
  // Negative and absurdly large values print as a dash.
  EXPECT_EQ(gallery_export::formatDuration(3725), "1:02:05");
  EXPECT_EQ(gallery_export::formatDuration(-1), "-");
  EXPECT_EQ(gallery_export::formatDuration(1e308), "-");
  // Time left from the pace so far; none before the first item or when nothing has passed.
  EXPECT_DOUBLE_EQ(gallery_export::secondsLeft({2, 6, 0, 0, 4.0}), 8.0);
  // A negative result means that no estimate exists. In the case above, 2 items took 4 seconds, so
  // the 4 that remain need 8.
  EXPECT_LT(gallery_export::secondsLeft({0, 6, 0, 0, 4.0}), 0);
  EXPECT_LT(gallery_export::secondsLeft({2, 6, 0, 0, 0}), 0);
}

TEST(ProgressText, BarAndLineShowCountsBytesRateAndTimeLeft) {
  struct Case {
    ProgressState state;
    int width;
    const char* bar;
    const char* line;
  };
  // In the second row one of four items fills 2 of 8 cells, and at 1 second an item three remain,
  // so 0:03. In the third, 3 items took 2 seconds, so the last needs about 0.67, rounded to 0:01.
  // Failed items count as done, and the time left disappears once everything is done.
  const Case cases[] = {
      {{0, 4, 0, 0, 0}, 8, "[--------] 0/4 items  0 B  -", "uploaded 0/4 items (0 B, -)"},
      {{1, 4, 0, 2000, 1}, 8, "[##------] 1/4 items  2.0 kB  2.0 kB/s  0:03 left",
       "uploaded 1/4 items (2.0 kB, 2.0 kB/s, 0:03 left)"},
      {{3, 4, 1, 2000, 2}, 8, "[######--] 3/4 items  2.0 kB  1.0 kB/s  0:01 left, 1 failed",
       "uploaded 3/4 items (2.0 kB, 1.0 kB/s, 0:01 left, 1 failed)"},
      {{4, 4, 0, 4000, 2}, 8, "[########] 4/4 items  4.0 kB  2.0 kB/s", "uploaded 4/4 items (4.0 kB, 2.0 kB/s)"},
      {{1, 3, 0, 0, 0}, 0, "[-] 1/3 items  0 B  -", "uploaded 1/3 items (0 B, -)"},  // width below 1: one cell
      {{0, 0, 0, 0, 0}, 4, "[----] 0/0 items  0 B  -", "uploaded 0/0 items (0 B, -)"},  // nothing to divide by
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    EXPECT_EQ(gallery_export::progressBar(c.state, c.width), c.bar);
    EXPECT_EQ(gallery_export::progressLine(c.state), c.line);
  }
}

TEST(ProgressDisplay, PlainFormPrintsALineEachTimeAnItemIsDoneAndNoControlCodes) {
  std::ostringstream out;
  gallery_export::ProgressDisplay display(out, /*terminal=*/false);
  display.phase("Signing in");
  display.phase("Signing in");  // unchanged: not again
  display.update({0, 3, 0, 0, 0});
  display.update({0, 3, 0, 0, 0.5});  // nothing finished: no line
  display.update({1, 3, 0, 4000, 2});
  display.message("a note");
  // Two items finish between updates, yet one line is printed: the trigger is a changed count, not
  // each item.
  display.update({3, 3, 1, 5000, 5});
  display.end();
  EXPECT_EQ(out.str(),
            "Signing in\n"
            "uploaded 1/3 items (4.0 kB, 2.0 kB/s, 0:04 left)\n"
            "a note\n"
            "uploaded 3/3 items (5.0 kB, 1.0 kB/s, 1 failed)\n");
}

TEST(ProgressDisplay, TerminalRedrawsOneLineAndKeepsMessagesAboveIt) {
  std::ostringstream out;
  gallery_export::ProgressDisplay display(out, /*terminal=*/true);
  display.update({0, 2, 0, 0, 0});
  display.update({1, 2, 0, 1000, 1});
  display.message("note");
  display.pause();
  // The state equals the last one drawn, but the pause took the bar away, so it has to be drawn
  // anew.
  display.update({1, 2, 0, 1000, 1});  // drawn again after the pause
  display.end();
  const std::string text = out.str();
  // Each redraw starts by returning to the line's start and clearing it.
  EXPECT_EQ(text.rfind("\r\033[K", 0), 0u);
  EXPECT_NE(text.find("1/2 items  1.0 kB  1.0 kB/s  0:01 left"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[Knote\n[#"), std::string::npos) << "the bar comes back under the message: " << text;
  EXPECT_EQ(text.back(), '\n') << "end() finishes the bar's line";
  // One newline belongs to the note and one to end(); redraws and the pause must add none, or the
  // bar would wander down the screen.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
