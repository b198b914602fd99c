/*
 * Pins the text of a download's progress line: sizes, percentages, durations, and how they are
 * joined for a given terminal width. The size and percentage tests take their cases from a JSON
 * table read by shared_cases. The other tests pass literal progress, speed and width values and
 * compare the whole line or the part that matters.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace talvor::app {
namespace {

// The page's tests read the same table: both sides must write the same text.
rapidjson::Document shared_cases() {
  // A file that cannot be read gives empty text, so the parse fails and the document stays null;
  // the caller's IsObject check then ends the test.
  std::ifstream in(std::filesystem::path(TALVOR_TESTDATA_DIR) / "progress_format_cases.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document cases;
  cases.Parse(text.data(), text.size());
  return cases;
}

TEST(ProgressLine, SizesAndPercentagesReadAsOnThePage) {
  const rapidjson::Document cases = shared_cases();
  ASSERT_TRUE(cases.IsObject() && cases.HasMember("sizes") && cases.HasMember("percentages"));
  // An empty array would let the loop below pass without comparing anything.
  ASSERT_FALSE(cases["sizes"].Empty());
  for (const auto& c : cases["sizes"].GetArray()) {
    EXPECT_EQ(format_size(c["bytes"].GetUint64()), c["text"].GetString()) << c["bytes"].GetUint64();
  }
  ASSERT_FALSE(cases["percentages"].Empty());
  for (const auto& c : cases["percentages"].GetArray()) {
    UpdateProgress progress{c["downloaded"].GetUint64(), std::nullopt};
    if (!c["total"].IsNull()) progress.total = c["total"].GetUint64();
    const std::optional<int> expected =
        c["percent"].IsNull() ? std::nullopt : std::optional<int>(c["percent"].GetInt());
    EXPECT_EQ(download_percent(progress), expected) << c["name"].GetString();
  }
}

TEST(ProgressLine, TheBarShowsTheSamePercentage) {
  // 99.5 % reads 100 %, as on the page.
  const std::string line = format_progress_line({995, 1000}, std::nullopt, 200);
  // 995 / 1024 is 0.97, which rounds to 1 KB, as does 1000 / 1024.
  EXPECT_NE(line.find("100%  1 KB / 1 KB"), std::string::npos) << line;
}

TEST(ProgressLine, Durations) {
  EXPECT_EQ(format_duration(std::chrono::seconds(0)), "0:00");
  EXPECT_EQ(format_duration(std::chrono::seconds(42)), "0:42");
  EXPECT_EQ(format_duration(std::chrono::seconds(754)), "12:34");
  EXPECT_EQ(format_duration(std::chrono::seconds(3723)), "1:02:03");
}

TEST(ProgressLine, BarPercentageSpeedAndTimeLeft) {
  // Half of the 30 bar cells are filled, and the 50 MB left at 10 MB/s take 5 seconds.
  const std::string line = format_progress_line({52'428'800, 104'857'600}, 10.0 * 1024 * 1024, 100);
  EXPECT_EQ(line,
            "[###############---------------]  50%  50.0 MB / 100.0 MB  10.0 MB/s  0:05 left");
}

TEST(ProgressLine, UnknownTotalShowsSizeAndSpeedOnly) {
  EXPECT_EQ(format_progress_line({2048, std::nullopt}, std::nullopt, 80), "2 KB  --/s");
  // A total of 0 is treated like an unknown one: no percentage and no time left.
  EXPECT_EQ(format_progress_line({2048, 0}, 4096.0, 80), "2 KB  4 KB/s");
}

TEST(ProgressLine, MoreThanAnnouncedStopsAtTheFullBar) {
  // The amount left, 1000 - 3000, must count as zero and not wrap around in unsigned arithmetic.
  const std::string line = format_progress_line({3000, 1000}, 1000.0, 100);
  EXPECT_TRUE(line.starts_with("[##############################] 100%")) << line;
  EXPECT_NE(line.find("0:00 left"), std::string::npos) << line;
}

TEST(ProgressLine, NarrowTerminalDropsTheBarThenCuts) {
  const std::string full = format_progress_line({512, 1024}, std::nullopt, 200);
  EXPECT_TRUE(full.starts_with("[")) << full;
  // The bar with its brackets takes 32 columns, so it cannot fit in 40 beside the numbers.
  const std::string narrow = format_progress_line({512, 1024}, std::nullopt, 40);
  EXPECT_TRUE(narrow.starts_with(" 50%")) << narrow;
  EXPECT_LE(narrow.size(), 40u);
  EXPECT_EQ(format_progress_line({512, 1024}, std::nullopt, 10).size(), 10u);
}

}  // namespace
}  // namespace talvor::app
