#include "text/debug_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace talvor::text {
namespace {

TEST(DebugQuote, WhatAReaderCouldNotSeeIsEscaped) {
  // The length 7 keeps the trailing NUL of the third input, which a plain C string would lose.
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\xc3\xa9", "\"plain caf\xc3\xa9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("a\tb\r\nc\0", 7), "\"a\\tb\\r\\nc\\0\""},
      {"\x1b[2J\xc2\x9b", "\"\\u{1b}[2J\\u{9b}\""},
      // The bidirectional embedding, override and isolate controls.
      {"v1.2\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\"v1.2\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\""},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9x",
       "\"\\u{2066}\\u{2067}\\u{2068}\\u{2069}x\""},
      {"stray \xff", "\"stray \xef\xbf\xbd\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(debug_quote(input), expected) << testing::PrintToString(input);
  }
  for (char32_t bidi : {U'\u202A', U'\u202B', U'\u202C', U'\u202D', U'\u202E', U'\u2066', U'\u2067',
                        U'\u2068', U'\u2069'}) {
    EXPECT_FALSE(shown_as_is(bidi)) << static_cast<unsigned>(bidi);
  }
}

}  // namespace
}  // namespace talvor::text
