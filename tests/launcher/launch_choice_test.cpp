// Which arguments mean a command, for the two Windows programs: the GUI
// program points to the commands instead of running one, and its console twin
// runs it; anything else is the window's.
#include "launcher/launch_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using talvor::launcher::launch_choice;
using talvor::launcher::LaunchChoice;
using talvor::launcher::WindowsProgram;

LaunchChoice choose(WindowsProgram program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "talvor-launcher");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return launch_choice(program, static_cast<int>(arguments.size()), argv.data());
}

TEST(LaunchChoice, CommandsGoToTheTwinAndEverythingElseToTheWindow) {
  struct Case {
    std::vector<std::string> arguments;
    bool command;
  };
  const Case cases[] = {
      {{}, false},
      {{"status"}, true},
      {{"set-invite-key"}, true},
      {{"update", "--json"}, true},
      {{"play"}, true},
      // An unknown word is a command too: the command-line mode names it.
      {{"statsu"}, true},
      {{""}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, true},
      {{"-V"}, true},
      // Options are the window's, whichever words follow them.
      {{"--dev-server=http://127.0.0.1:1420"}, false},
      {{"--automation"}, false},
      {{"--unknown", "status"}, false},
      {{"-"}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(choose(WindowsProgram::gui, c.arguments),
              c.command ? LaunchChoice::point_to_commands : LaunchChoice::open_window)
        << shown;
    EXPECT_EQ(choose(WindowsProgram::console, c.arguments),
              c.command ? LaunchChoice::run_command : LaunchChoice::start_gui_program)
        << shown;
  }
}

}  // namespace
