#pragma once

namespace talvor::app {

// The executable on Linux is a small front: it works out from the arguments
// which mode is wanted and opens that mode's module, which holds the mode's
// code and links its libraries. Loaded that way, the libraries stay out of
// the process's global symbol scope, which every later symbol lookup walks
// first: with the network and crypto libraries in it, binding the window
// toolkit's libraries took about 40 ms longer.
struct LauncherModule {
  const char* file;
  const char* entry;  // int entry(int argc, char** argv): the exit status
};

inline constexpr LauncherModule COMMAND_LINE_MODULE{"talvor-launcher-cli.so",
                                                   "talvor_launcher_run_command_line"};
inline constexpr LauncherModule WINDOW_MODULE{"talvor-launcher-window.so",
                                              "talvor_launcher_run_window"};

using ModuleEntry = int (*)(int argc, char** argv);

}  // namespace talvor::app
