// A child for the process tests: writes, NUL-separated in UTF-8, its working
// folder, the value of TALVOR_ECHO and each argument after argv[0] as the
// launcher reads its own, then exits with 7.

#include "platform/arguments.h"

#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  wchar_t folder[32768];
  ::GetCurrentDirectoryW(32768, folder);
  report += utf8(folder);
  report += '\0';
  wchar_t value[32768];
  if (::GetEnvironmentVariableW(L"TALVOR_ECHO", value, 32768) > 0) report += utf8(value);
  report += '\0';
  for (const std::string& argument : talvor::platform::command_line_arguments(argc, argv)) {
    report += argument;
    report += '\0';
  }
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()),
              &written, nullptr);
  return 7;
}
