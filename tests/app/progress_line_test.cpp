/*
 * Pins the exact text of sizes, durations and the download progress line, built from plain values:
 * bytes done, an optional total, an optional speed and a width in columns.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace talvor::app {
namespace {

TEST(ProgressLine, SizesReadAsOnThePage) {
  // The unit follows from the byte count before rounding: 1'048'575 is still below 1 MB, so it
  // rounds to 1024 KB, not 1.0 MB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 KB"},
      {1023, "1 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'610'612'736, "1.5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ProgressLine, Durations) {
  EXPECT_EQ(format_duration(std::chrono::seconds(0)), "0:00");
  EXPECT_EQ(format_duration(std::chrono::seconds(42)), "0:42");
  EXPECT_EQ(format_duration(std::chrono::seconds(754)), "12:34");
  EXPECT_EQ(format_duration(std::chrono::seconds(3723)), "1:02:03");
}

TEST(ProgressLine, BarPercentageSpeedAndTimeLeft) {
  // Half of 100 MB fills 15 of the 30 cells; the other 50 MB at 10 MB/s take 5 seconds.
  const std::string line = format_progress_line({52'428'800, 104'857'600}, 10.0 * 1024 * 1024, 100);
  EXPECT_EQ(line,
            "[###############---------------]  50%  50.0 MB / 100.0 MB  10.0 MB/s  0:05 left");
}

TEST(ProgressLine, UnknownTotalShowsSizeAndSpeedOnly) {
  EXPECT_EQ(format_progress_line({2048, std::nullopt}, std::nullopt, 80), "2 KB  --/s");
  // A total of 0 is treated like an unknown one, so no percentage is computed from it.
  EXPECT_EQ(format_progress_line({2048, 0}, 4096.0, 80), "2 KB  4 KB/s");
}

TEST(ProgressLine, MoreThanAnnouncedStopsAtTheFullBar) {
  const std::string line = format_progress_line({3000, 1000}, 1000.0, 100);
  EXPECT_TRUE(line.starts_with("[##############################] 100%")) << line;
  EXPECT_NE(line.find("0:00 left"), std::string::npos) << line;
}

TEST(ProgressLine, NarrowTerminalDropsTheBarThenCuts) {
  const std::string full = format_progress_line({512, 1024}, std::nullopt, 200);
  EXPECT_TRUE(full.starts_with("[")) << full;
  const std::string narrow = format_progress_line({512, 1024}, std::nullopt, 40);
  EXPECT_TRUE(narrow.starts_with(" 50%")) << narrow;
  EXPECT_LE(narrow.size(), 40u);
  EXPECT_EQ(format_progress_line({512, 1024}, std::nullopt, 10).size(), 10u);
}

}  // namespace
}  // namespace talvor::app
