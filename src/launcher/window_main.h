#pragma once

namespace talvor::app {

// Runs the launcher window until it is closed; returns the process exit
// status (0 on a normal close, 101 on a fatal start-up failure).
int run_window(int argc, char** argv);

// The window lives in a module of its own that the executable opens only
// when a window is wanted; this is the name of its entry point.
inline constexpr const char* WINDOW_MODULE_NAME = "talvor-launcher-window.so";
inline constexpr const char* WINDOW_ENTRY_SYMBOL = "talvor_launcher_run_window";
using WindowEntry = int (*)(int argc, char** argv);

}  // namespace talvor::app
