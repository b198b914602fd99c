/*
 * Copies the arguments after the program name into owned strings.
 */
#include "platform/arguments.h"

namespace talvor::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // With argc 0 the range below would run backwards.
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace talvor::platform
