// The Windows launcher: the command-line mode. The window needs a web view
// backend this build does not have yet, so starting without a command says so.
#include "app/cli.h"
#include "app/launch_mode.h"
#include "platform/arguments.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void leave(int status) {
  // As on Linux: the runtime's threads and the shared client live until the
  // process ends, so it ends without static destruction.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Texts are UTF-8 throughout; the console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);
  // `argv` is in the ANSI code page; the wide command line is what was typed.
  std::vector<std::string> arguments = talvor::platform::command_line_arguments(argc, argv);
  std::vector<char*> pointers;
  pointers.push_back(argc > 0 ? argv[0] : const_cast<char*>("talvor-launcher"));
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int count = static_cast<int>(pointers.size()) - 1;

  if (!talvor::app::wants_command_line(count, pointers.data())) {
    std::fputs(
        "talvor-launcher: cannot start the window: this build has no window; use its commands "
        "(talvor-launcher --help)\n",
        stderr);
    leave(101);
  }
  leave(talvor::app::run_command_line(count, pointers.data()));
}
