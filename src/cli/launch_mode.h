#pragma once

#include <string_view>

namespace talvor::app {

inline bool is_help(std::string_view word) {
  return word == "-h" || word == "--help";
}

inline bool is_version(std::string_view word) {
  return word == "-V" || word == "--version";
}

// True when the arguments name a subcommand, --help or --version. Anything
// else, no arguments or toolkit options such as --display, belongs to the
// window. Inline: the executable decides with it before it loads either
// mode's code.
inline bool wants_command_line(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  if (is_help(first) || is_version(first)) return true;
  return first.empty() || first.front() != '-';
}

}  // namespace talvor::app
