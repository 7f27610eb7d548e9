// The progress texts: byte counts, rates, the terminal bar and the plain per-item lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ProgressDisplay.h"

using gallery_export::ProgressState;

namespace {

TEST(ProgressText, BytesAndRates) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},
                        {1500, "1.5 kB"},    {999949, "999.9 kB"},    {999950, "1.0 MB"},
                        {12345678, "12.3 MB"}, {1000000000, "1.0 GB"}, {UINT64_MAX, "18.4 EB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(gallery_export::formatBytes(c.bytes), c.text);
  }
  EXPECT_EQ(gallery_export::formatRate(3000, 2.0), "1.5 kB/s");
  EXPECT_EQ(gallery_export::formatRate(3000, 0.0), "-");
}

TEST(ProgressText, BarFillsWithTheFinishedItems) {
  struct Case {
    ProgressState state;
    int width;
    const char* text;
  };
  const Case cases[] = {
      {{0, 4, 0, 0, 0}, 8, "[--------] 0/4 items  0 B  -"},
      {{1, 4, 0, 2000, 1}, 8, "[##------] 1/4 items  2.0 kB  2.0 kB/s"},
      {{3, 4, 1, 2000, 2}, 8, "[######--] 3/4 items  2.0 kB  1.0 kB/s, 1 failed"},
      {{4, 4, 0, 4000, 2}, 8, "[########] 4/4 items  4.0 kB  2.0 kB/s"},
      {{1, 3, 0, 0, 0}, 0, "[-] 1/3 items  0 B  -"},          // width below 1 draws one cell
      {{0, 0, 0, 0, 0}, 4, "[----] 0/0 items  0 B  -"},        // an empty batch divides by nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gallery_export::progressBar(c.state, c.width), c.text);
  }
}

TEST(ProgressDisplay, PlainLinesPerItemWithCountsAndRates) {
  std::ostringstream out;
  double now = 100;
  gallery_export::ProgressDisplay display(out, /*terminal=*/false, [&] { return now; });
  display.begin(3);
  EXPECT_EQ(out.str(), "") << "the plain form prints nothing before the first item";
  now = 102;
  display.itemFinished("a.jpg", 4000, true, "");
  now = 104;
  display.itemFinished("b.jpg", 0, false, "The gallery could not store the item.");
  now = 105;
  display.itemFinished("c.jpg", 1000, true, "");
  display.end();
  EXPECT_EQ(out.str(),
            "uploaded 1/3: a.jpg (4.0 kB; 4.0 kB so far, 2.0 kB/s)\n"
            "failed 2/3: b.jpg (The gallery could not store the item.)\n"
            "uploaded 3/3: c.jpg (1.0 kB; 5.0 kB so far, 1.0 kB/s)\n");
  EXPECT_EQ(display.state().done, 3u);
  EXPECT_EQ(display.state().failed, 1u);
  EXPECT_EQ(display.state().bytes, 5000u);
}

TEST(ProgressDisplay, TerminalRedrawsOneLineAndKeepsMessagesAboveIt) {
  std::ostringstream out;
  double now = 0;
  gallery_export::ProgressDisplay display(out, /*terminal=*/true, [&] { return now; });
  display.begin(2);
  now = 1;
  display.itemFinished("a.jpg", 1000, true, "");
  display.message("note");
  display.end();
  const std::string text = out.str();
  // Each redraw starts by returning to the line's start and clearing it.
  EXPECT_EQ(text.rfind("\r\033[K", 0), 0u);
  EXPECT_NE(text.find("1/2 items  1.0 kB  1.0 kB/s"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[Knote\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n') << "end() finishes the bar's line";
}

}  // namespace
