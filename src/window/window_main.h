#pragma once

namespace talvor::app {

// Runs the launcher window until it is closed; returns the process exit
// status (0 on a normal close, 101 on a fatal start-up failure).
int run_window(int argc, char** argv);

}  // namespace talvor::app
