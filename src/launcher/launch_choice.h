#pragma once

#include "cli/launch_mode.h"

namespace talvor::launcher {

// On Windows the launcher is two programs built from one source: the GUI
// program talvor-launcher.exe, which has no console, and its console twin
// talvor-launcher.com, which command processors find first by that name.
enum class WindowsProgram { gui, console };

enum class LaunchChoice {
  open_window,        // the GUI program without a command
  point_to_commands,  // the GUI program given a command: a message box, exit 2
  run_command,        // the console twin given a command
  start_gui_program,  // the console twin without one: the GUI program beside it
};

// What `program` does with its arguments. A command is what the command-line
// mode takes (app::wants_command_line): a subcommand, --help or --version.
// The GUI program never runs one, since a console waits for no GUI program:
// its output would land after the prompt and its exit status would be lost.
inline LaunchChoice launch_choice(WindowsProgram program, int argc, char** argv) {
  const bool command = app::wants_command_line(argc, argv);
  if (program == WindowsProgram::gui) {
    return command ? LaunchChoice::point_to_commands : LaunchChoice::open_window;
  }
  return command ? LaunchChoice::run_command : LaunchChoice::start_gui_program;
}

}  // namespace talvor::launcher
