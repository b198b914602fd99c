#pragma once

#include <string>
#include <string_view>

namespace talvor::text {

// Writes `text` between double quotes the way messages show outside input: a
// quote or backslash gets a backslash, tab, carriage return, line feed and NUL
// their short escapes, and any character a reader could not see (controls,
// format and private-use characters, unassigned code points, separators other
// than the plain space, combining marks) appears as \u{hex}. Everything else,
// non-ASCII included, stays as it is. Bytes that are not UTF-8 show as U+FFFD.
std::string debug_quote(std::string_view text);

// Whether debug_quote writes code point `cp` as it is rather than as \u{hex}
// (apart from the quote, the backslash and the short escapes).
bool shown_as_is(char32_t cp);

}  // namespace talvor::text
