/*
 * Checks how control characters become visible escapes while other text passes unchanged. Plain
 * text gets short forms or braces around the hex code; JSON gets four-digit escapes, so a parser
 * still reads the same strings.
 */
#include "app/terminal_text.h"

#include <gtest/gtest.h>

namespace talvor::app {
namespace {

TEST(TerminalText, ControlsAreEscapedAndEverythingElseStays) {
  // The bytes c2 9b encode U+009B and are escaped, while a lone 9b is invalid UTF-8 and becomes
  // U+FFFD, one for each bad byte. Literals are split after \x9b because the hex escape would
  // otherwise take in the digits 31.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, caf\xc3\xa9 \xe2\x9c\x93", "plain text, caf\xc3\xa9 \xe2\x9c\x93"},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[2J\x07", "\\u{1b}[2J\\u{7}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u{9b}31m"},
      {"stray \x9b byte", "stray \xef\xbf\xbd byte"},
      {"cut \xe2\x9c", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\x9b", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      // The bidirectional controls, each one; the code points just outside
      // their two ranges stay as they are.
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"gate: v1.2\xe2\x80\xae"
       "4.3v",
       "gate: v1.2\\u{202e}4.3v"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(terminal_safe(input), expected) << testing::PrintToString(input);
  }
}

TEST(TerminalText, JsonKeepsItsMeaning) {
  // An escape already written in the JSON stays as it is; only raw characters are replaced.
  EXPECT_EQ(json_terminal_safe(R"({"a":"x\u001b"})"), R"({"a":"x\u001b"})");
  EXPECT_EQ(json_terminal_safe("{\"a\":\"\x7f\xc2\x9b\xc3\xa9\"}"),
            "{\"a\":\"\\u007f\\u009b\xc3\xa9\"}");
  EXPECT_EQ(json_terminal_safe("{\"changelog\":\"a\xe2\x80\xae"
                               "b\xe2\x81\xa6"
                               "c\xe2\x81\xa9\"}"),
            R"({"changelog":"a\u202eb\u2066c\u2069"})");
}

}  // namespace
}  // namespace talvor::app
