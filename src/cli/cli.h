#pragma once

#include <string_view>

namespace talvor::app {

// The command-line mode: one subcommand through the same dispatcher as the
// window. Returns the exit status: 0 on success, 1 when the command failed
// (its error text is then the last line on stderr), 2 for a usage error.
int run_command_line(int argc, char** argv);

// Writes a usage error to stderr as every mode of the launcher does, "talvor-
// launcher: {message}" and the line that points to --help, and returns 2.
int print_usage_error(std::string_view message);

}  // namespace talvor::app
