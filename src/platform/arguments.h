#pragma once

#include <string>
#include <vector>

namespace talvor::platform {

// This process's command-line arguments after the program name, in UTF-8.
// On Windows they come from the wide command line (GetCommandLineW), since
// `argv` there is in the ANSI code page and may have lost characters;
// elsewhere they are `argv` as given.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace talvor::platform
