#pragma once

#include <string>
#include <string_view>

namespace talvor::app {

// The command-line mode: one subcommand through the same dispatcher as the
// window. Returns the exit status: 0 on success, 1 when the command failed
// (its error text is then the last line on stderr), 2 for a usage error.
int run_command_line(int argc, char** argv);

// Writes a usage error to stderr as every mode of the launcher does, "talvor-
// launcher: {message}" and the line that points to --help, and returns 2.
int print_usage_error(std::string_view message);

// Outside text (a gate's answer, a server's error) made fit for a terminal:
// control characters, C0 and C1, and the bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069) appear as escapes in the style of the error texts
// (\n, \t, \r, \0, \u{1b}, \u{202e}), bytes that are not UTF-8 as U+FFFD.
// Everything else stays as it is.
std::string terminal_safe(std::string_view text);

// A JSON text with DEL, the C1 controls and the bidirectional controls
// written as \u escapes, which JSON readers take as the same characters.
std::string json_terminal_safe(std::string_view json);

// Whether `url` is an http origin on this machine: http://localhost,
// http://127.x.y.z or http://[::1], with an optional port and final slash.
bool is_loopback_http_origin(std::string_view url);

}  // namespace talvor::app
