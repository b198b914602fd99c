// Looks at, and acts on, another program's windows, for the window tests
// under Wine. One JSON object per line on standard output.
//
//   window_probe dialog TITLE   waits for the dialog TITLE, prints it and each
//                               control (class, id, text), then presses its
//                               first push button
//   window_probe window TITLE   prints the top-level window TITLE's facts
//   window_probe minimize TITLE
//   window_probe close TITLE    as the close button does (SC_CLOSE)
//   window_probe folders -      the user's roaming and local application-data
//                               folders
//
// Exit status 0, or 3 when no such window turned up.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>
#include <shlobj.h>

#include "../utf8_text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::wstring& text) {
  std::string out = "\"";
  for (const unsigned char c : utf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A window's text through WM_GETTEXT, which reaches into other processes.
std::wstring text_of(HWND hwnd) {
  const LRESULT length = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  SendMessageW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(wcslen(text.c_str()));
  return text;
}

std::wstring class_of(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

// Waits for the window to appear: another process is starting it.
HWND wait_for(const wchar_t* window_class, const wchar_t* title) {
  for (int i = 0; i < 1200; ++i) {
    if (HWND found = FindWindowW(window_class, title)) return found;
    Sleep(50);
  }
  return nullptr;
}

int dialog(const wchar_t* title) {
  HWND dialog = wait_for(L"#32770", title);
  if (dialog == nullptr) return 3;
  // Let the dialog finish creating its controls.
  Sleep(500);
  std::printf("{\"what\":\"dialog\",\"title\":%s}\n", quoted(text_of(dialog)).c_str());
  std::vector<HWND> controls;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&controls));
  int button = 0;
  for (HWND control : controls) {
    const std::wstring name = class_of(control);
    const int id = GetDlgCtrlID(control);
    std::printf("{\"what\":\"control\",\"class\":%s,\"id\":%d,\"text\":%s}\n", quoted(name).c_str(),
                id, quoted(text_of(control)).c_str());
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (button == 0 && _wcsicmp(name.c_str(), L"Button") == 0 && IsWindowVisible(control) &&
        ((style & 0xF) == BS_PUSHBUTTON || (style & 0xF) == BS_DEFPUSHBUTTON)) {
      button = id;
    }
  }
  std::fflush(stdout);
  if (button != 0) {
    SendMessageW(dialog, TDM_CLICK_BUTTON, static_cast<WPARAM>(button), 0);
  } else {
    PostMessageW(dialog, WM_CLOSE, 0, 0);
  }
  std::printf("{\"what\":\"pressed\",\"id\":%d}\n", button);
  return 0;
}

int window(const wchar_t* title) {
  HWND hwnd = wait_for(nullptr, title);
  if (hwnd == nullptr) return 3;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  RECT client = {};
  GetClientRect(hwnd, &client);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  std::printf(
      "{\"what\":\"window\",\"pid\":%lu,\"class\":%s,\"title\":%s,\"width\":%ld,\"height\":%ld,"
      "\"iconic\":%s,\"visible\":%s,\"foreground\":%s,\"thick_frame\":%s,\"minimize_box\":%s,"
      "\"maximize_box\":%s,\"system_menu\":%s}\n",
      pid, quoted(class_of(hwnd)).c_str(), quoted(text_of(hwnd)).c_str(),
      client.right - client.left, client.bottom - client.top, IsIconic(hwnd) ? "true" : "false",
      IsWindowVisible(hwnd) ? "true" : "false", GetForegroundWindow() == hwnd ? "true" : "false",
      (style & WS_THICKFRAME) ? "true" : "false", (style & WS_MINIMIZEBOX) ? "true" : "false",
      (style & WS_MAXIMIZEBOX) ? "true" : "false", (style & WS_SYSMENU) ? "true" : "false");
  return 0;
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_probe dialog|window|minimize|close TITLE\n");
    return 2;
  }
  const std::wstring command = argv[1];
  if (command == L"dialog") return dialog(argv[2]);
  if (command == L"window") return window(argv[2]);
  if (command == L"folders") {
    std::printf("{\"what\":\"folders\",\"roaming\":%s,\"local\":%s}\n",
                quoted(known_folder(FOLDERID_RoamingAppData)).c_str(),
                quoted(known_folder(FOLDERID_LocalAppData)).c_str());
    return 0;
  }
  HWND hwnd = wait_for(nullptr, argv[2]);
  if (hwnd == nullptr) return 3;
  if (command == L"minimize") {
    ShowWindow(hwnd, SW_MINIMIZE);
    return IsIconic(hwnd) ? 0 : 1;
  }
  if (command == L"close") {
    PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  return 2;
}
