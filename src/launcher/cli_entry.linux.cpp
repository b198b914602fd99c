#include "cli/cli.h"

extern "C" __attribute__((visibility("default"))) int talvor_launcher_run_command_line(
    int argc, char** argv) {
  return talvor::app::run_command_line(argc, argv);
}
