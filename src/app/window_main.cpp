/*
 * Prints a pointer to the subcommands and ends with exit status 1.
 */
#include "app/window_main.h"

#include <cstdio>

namespace talvor::app {

int run_window(int, char**) {
  std::fputs("talvor-launcher: this build has no window yet; use a subcommand (see --help)\n",
             stderr);
  return 1;
}

}  // namespace talvor::app
