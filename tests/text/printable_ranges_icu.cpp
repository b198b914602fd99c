// The launcher decides which characters of outside text it shows as they are
// from a table committed as source (tools/printable_table/generate.sh writes
// it). This checks that table against ICU's character database for every code
// point, so a wrong range or a table older than the installed Unicode data
// shows up here rather than as garbled or hidden text in a message.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "printable_rule.h"
#include "text/debug_quote.h"

namespace {

TEST(PrintableRanges, AgreeWithIcuForEveryCodePoint) {
  int mismatches = 0;
  std::string first_few;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = printable_by_icu(c);
    if (talvor::text::shown_as_is(static_cast<char32_t>(c)) == expected) continue;
    if (++mismatches <= 10) {
      char line[64];
      std::snprintf(line, sizeof line, " U+%04X (ICU: %s)", static_cast<unsigned>(c),
                    expected ? "shown" : "escaped");
      first_few += line;
    }
  }
  EXPECT_EQ(mismatches, 0) << "ICU " << U_ICU_VERSION << " disagrees with the table at" << first_few
                           << "; rerun tools/printable_table/generate.sh";
}

TEST(PrintableRanges, QuotingFollowsTheTable) {
  using talvor::text::debug_quote;
  // Around range edges: the last Latin-1 letter, a combining mark, a space
  // separator, a private-use character and the highest code point.
  EXPECT_EQ(debug_quote("\xC3\xBF"), "\"\xC3\xBF\"");                  // U+00FF
  EXPECT_EQ(debug_quote("e\xCC\x81"), "\"e\\u{301}\"");                // U+0301
  EXPECT_EQ(debug_quote("\xE3\x80\x80"), "\"\\u{3000}\"");             // U+3000
  EXPECT_EQ(debug_quote("\xEE\x80\x80"), "\"\\u{e000}\"");             // U+E000
  EXPECT_EQ(debug_quote("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");  // U+1F600
  EXPECT_EQ(debug_quote("\xF4\x8F\xBF\xBF"), "\"\\u{10ffff}\"");       // U+10FFFF
}

}  // namespace
