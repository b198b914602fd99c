#include "text/utf8.h"

#include <gtest/gtest.h>

namespace talvor::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // a byte order mark stays
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80\x80", R + R},  // lone continuation bytes
      {"\xC3", R},          // cut short at the end
      {"\xE2\x82", R},      // one unit for the whole stump
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                  // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF5\x80", R + R},
      // The worked example of the Unicode standard's replacement practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lossy_utf8(input), expected) << ::testing::PrintToString(input);
    EXPECT_EQ(is_valid_utf8(input), input == expected) << ::testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace talvor::text
