#include "app/cli.h"
#include "app/window_main.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!talvor::app::wants_command_line(argc, argv)) return talvor::app::run_window(argc, argv);

  const int status = talvor::app::run_command_line(argc, argv);
  // The runtime's threads and the shared client live until the process ends;
  // leaving without static destruction keeps them from being torn down
  // under a thread that still holds them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
