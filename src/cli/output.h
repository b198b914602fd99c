#pragma once

#include <cstdio>
#include <string_view>

namespace talvor::app {

// Writes `text` to `stream` at once.
void print(std::FILE* stream, std::string_view text);

// A failed command's ending: its text (made safe for a terminal) on stderr,
// then, for a person at a terminal, the command to run next where there is
// an obvious one. Returns 1.
int command_failed(std::string_view text);

}  // namespace talvor::app
