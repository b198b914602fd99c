// The two Windows programs: talvor-launcher.exe (GUI subsystem), the window,
// and talvor-launcher.com (console subsystem, TALVOR_CONSOLE_TWIN), the
// commands with their output and exit statuses. docs/windows.md says why the
// commands live in a twin of their own.
#include "cli/cli.h"
#include "launcher/launch_choice.h"
#include "platform/arguments.h"
#include "platform/command_line.win32.h"
#include "platform/own_process.win32.h"
#include "platform/wide.win32.h"
#ifdef TALVOR_HAS_WINDOW
#include "window/window_main.h"
#endif

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvor::launcher::LaunchChoice;
using talvor::launcher::WindowsProgram;

#ifdef TALVOR_CONSOLE_TWIN
constexpr WindowsProgram PROGRAM = WindowsProgram::console;
#else
constexpr WindowsProgram PROGRAM = WindowsProgram::gui;
#endif

// The program the twin starts without a command, beside it, and the twin the
// GUI program points to for the commands.
constexpr const wchar_t* GUI_PROGRAM = L"talvor-launcher.exe";
constexpr const wchar_t* CONSOLE_TWIN = L"talvor-launcher.com";
constexpr const wchar_t* TITLE = L"Talvor Launcher";

[[noreturn]] void leave(int status) {
  // As on Linux: the runtime's threads and the shared client live until the
  // process ends, so it ends without static destruction.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[maybe_unused]] int start_failure(const std::string& message) {
  std::fprintf(stderr, "talvor-launcher: cannot start the window: %s\n", message.c_str());
  return 101;
}

#ifdef TALVOR_CONSOLE_TWIN

// Started without a command, the twin starts the GUI program beside it with
// the same arguments and returns at once, as the console does with any GUI
// program. The window's own messages (a failed start) still reach the
// console it was typed in: its standard output and error are the only
// handles the GUI program inherits.
int start_gui_program(const std::vector<std::string>& arguments) {
  const fs::path self = talvor::platform::own_program_path();
  if (self.empty()) return start_failure(talvor::platform::windows_error_text(::GetLastError()));
  const fs::path program = self.parent_path() / GUI_PROGRAM;
  if (::CompareStringOrdinal(self.c_str(), -1, program.c_str(), -1, TRUE) == CSTR_EQUAL) {
    return start_failure("this program is the command-line twin, not the window's");
  }
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) {
    auto converted = talvor::platform::widen(argument);
    if (!converted) return start_failure("an argument is not valid text");
    wide.push_back(std::move(*converted));
  }
  std::wstring line = talvor::platform::command_line(program.wstring(), wide);

  talvor::platform::UniqueHandle output =
      talvor::platform::inheritable_standard_handle(STD_OUTPUT_HANDLE);
  talvor::platform::UniqueHandle error =
      talvor::platform::inheritable_standard_handle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited;
  if (output) inherited.push_back(output.get());
  if (error && error.get() != output.get()) inherited.push_back(error.get());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  talvor::platform::InheritedHandles handles;
  if (!inherited.empty()) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    if (!handles.set(std::move(inherited))) {
      return start_failure(talvor::platform::windows_error_text(::GetLastError()));
    }
    startup.lpAttributeList = handles.list();
  }
  const LPPROC_THREAD_ATTRIBUTE_LIST list = handles.list();
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, list != nullptr,
                       list != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                       &startup.StartupInfo, &info);
  const DWORD failure = ::GetLastError();
  if (!started) {
    return start_failure(talvor::platform::narrow(program.wstring()) + ": " +
                         talvor::platform::windows_error_text(failure));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

#else

// The GUI program given a command: where the commands are instead.
int point_to_commands() {
  const fs::path twin = talvor::platform::own_program_path().parent_path() / CONSOLE_TWIN;
  const std::wstring text =
      L"This program opens the launcher's window and runs no commands.\n\n"
      L"The commands are in its console twin:\n" +
      twin.wstring() +
      L"\n\nRun them in a console (Command Prompt or PowerShell), for example:\n"
      L"talvor-launcher status\n"
      L"talvor-launcher --help";
  ::MessageBoxW(nullptr, text.c_str(), TITLE, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  return 2;
}

int open_window([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef TALVOR_HAS_WINDOW
  return talvor::app::run_window(argc, argv);
#else
  return start_failure("this build has no window; use its commands (talvor-launcher --help)");
#endif
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef TALVOR_CONSOLE_TWIN
  // Texts are UTF-8 throughout; the console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  // `argv` is in the ANSI code page; the wide command line is what was typed.
  std::vector<std::string> arguments = talvor::platform::command_line_arguments(argc, argv);
  std::vector<char*> pointers;
  pointers.push_back(argc > 0 ? argv[0] : const_cast<char*>("talvor-launcher"));
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int count = static_cast<int>(pointers.size()) - 1;

  switch (talvor::launcher::launch_choice(PROGRAM, count, pointers.data())) {
#ifdef TALVOR_CONSOLE_TWIN
    case LaunchChoice::run_command:
      leave(talvor::app::run_command_line(count, pointers.data()));
    case LaunchChoice::start_gui_program:
      leave(start_gui_program(arguments));
#else
    case LaunchChoice::point_to_commands:
      leave(point_to_commands());
    case LaunchChoice::open_window:
      leave(open_window(count, pointers.data()));
#endif
    default:
      break;
  }
  leave(101);
}
