#pragma once

#include <string>
#include <string_view>

namespace talvor::app {

// Outside text (a gate's answer, a server's error) made fit for a terminal:
// control characters, C0 and C1, and the bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069) appear as escapes in the style of the error texts
// (\n, \t, \r, \0, \u{1b}, \u{202e}), bytes that are not UTF-8 as U+FFFD.
// Everything else stays as it is.
std::string terminal_safe(std::string_view text);

// A JSON text with DEL, the C1 controls and the bidirectional controls
// written as \u escapes, which JSON readers take as the same characters.
std::string json_terminal_safe(std::string_view json);

}  // namespace talvor::app
