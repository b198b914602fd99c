#pragma once

#include "app/commands.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace talvor::app {

// True when the arguments name a subcommand, --help or --version. Anything
// else, no arguments or toolkit options such as --display, belongs to the
// window.
bool wants_command_line(int argc, char** argv);

// The command-line mode: one subcommand through the same dispatcher as the
// window. Returns the exit status: 0 on success, 1 when the command failed
// (its error text is then the last line on stderr), 2 for a usage error.
int run_command_line(int argc, char** argv);

// Sizes as the launcher page writes them: whole KB below 1 MiB, then MB and
// GB with one decimal; halves round up.
std::string format_size(std::uint64_t bytes);

// The whole percent of the download, halves up and at most 100, as the page
// shows it; none while the total is unknown (or zero).
std::optional<int> download_percent(const UpdateProgress& progress);

// "0:42", or "1:02:03" past an hour.
std::string format_duration(std::chrono::seconds duration);

// One line of the terminal progress bar: bar and percentage when the total is
// known, sizes, speed and time left; at most `columns` characters.
std::string format_progress_line(const UpdateProgress& progress,
                                 std::optional<double> bytes_per_second, std::size_t columns);

}  // namespace talvor::app
