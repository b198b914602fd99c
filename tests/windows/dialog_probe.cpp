// Finds a dialog box of another program by its title, prints what it says
// and presses one of its buttons: the tests' hand on message boxes and task
// dialogs under Wine.
//
//   talvor_dialog_probe TITLE [BUTTON_ID]
//
// Waits for a top-level window of the dialog class "#32770" titled TITLE,
// prints the text of each of its child windows on a line of its own (UTF-8),
// then sends it WM_COMMAND for BUTTON_ID (default IDOK), which a message box
// and a task dialog answer as a click on that button. Exits 0 once pressed,
// 1 when no such dialog showed within two minutes.
#include <windows.h>

#include "utf8_text.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

BOOL CALLBACK collect(HWND child, LPARAM texts) {
  wchar_t buffer[4096];
  const int length = ::GetWindowTextW(child, buffer, static_cast<int>(std::size(buffer)));
  if (length > 0) reinterpret_cast<std::vector<std::wstring>*>(texts)->emplace_back(buffer, length);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: talvor_dialog_probe TITLE [BUTTON_ID]\n", stderr);
    return 2;
  }
  const int button = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : IDOK;
  HWND dialog = nullptr;
  for (int tries = 0; tries < 1200 && dialog == nullptr; ++tries) {
    dialog = ::FindWindowW(L"#32770", argv[1]);
    if (dialog == nullptr) ::Sleep(100);
  }
  if (dialog == nullptr) {
    std::fprintf(stderr, "no dialog titled %s appeared\n", utf8(argv[1]).c_str());
    return 1;
  }
  std::vector<std::wstring> texts;
  ::EnumChildWindows(dialog, collect, reinterpret_cast<LPARAM>(&texts));
  for (const std::wstring& text : texts) std::printf("%s\n", utf8(text).c_str());
  std::fflush(stdout);
  ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  return 0;
}
