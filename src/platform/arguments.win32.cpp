/*
 * Splits the process's wide command line into UTF-8 arguments, ignoring the parameters passed in.
 */
#include "platform/arguments.h"
#include "platform/wide.win32.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace talvor::platform {

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  // Entry 0 is the program name; the rest are converted before the array is freed.
  for (int i = 1; i < count; ++i) arguments.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace talvor::platform
