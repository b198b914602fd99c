#include "window/window_main.h"

// The window module's entry point, which the Linux executable opens
// (launcher/modules.h). On Windows the GUI program calls run_window itself.
extern "C" __attribute__((visibility("default"))) int talvor_launcher_run_window(int argc,
                                                                                 char** argv) {
  return talvor::app::run_window(argc, argv);
}
