// The Windows build of the stand-in game, shipped as Talvor.exe in the builds
// the development gate serves. It opens a small window that shows the server
// address it was given and, for tests, writes what it got (its arguments and
// working folder) as one JSON line to the file named by
// TALVOR_SAMPLE_GAME_REPORT. Under Wine that name may be a Unix path.
//
// TALVOR_SAMPLE_GAME_LINGER_MS closes the window after that many
// milliseconds; without it the window stays until it is closed.

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kWindowClass[] = L"TalvorSampleGame";
constexpr UINT_PTR kLingerTimer = 1;

std::wstring g_lines;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool get_env(const wchar_t* name, std::wstring& value) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return false;
  value.assign(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got);
  return true;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Wine's kernel32 converts between Unix and Windows names; on Windows these
// are absent and names are taken as they are.
using UnixToDos = WCHAR* (*)(const char*);
using DosToUnix = char* (*)(const WCHAR*);

std::wstring windows_name(const std::wstring& name) {
  if (name.empty() || name[0] != L'/') return name;
  auto convert = reinterpret_cast<UnixToDos>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (convert == nullptr) return name;
  WCHAR* converted = convert(utf8(name).c_str());
  if (converted == nullptr) return name;
  std::wstring result(converted);
  HeapFree(GetProcessHeap(), 0, converted);
  return result;
}

std::string unix_name(const std::wstring& name) {
  auto convert = reinterpret_cast<DosToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char* converted = convert(name.c_str());
  if (converted == nullptr) return {};
  std::string result(converted);
  HeapFree(GetProcessHeap(), 0, converted);
  return result;
}

std::string report_line(const std::vector<std::wstring>& args, const std::wstring& cwd) {
  std::string line = "{\"argv\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ",";
    line += json_string(utf8(args[i]));
  }
  line += "],\"cwd\":" + json_string(utf8(cwd));
  const std::string cwd_unix = unix_name(cwd);
  line += ",\"cwd_unix\":";
  line += cwd_unix.empty() ? std::string("null") : json_string(cwd_unix);
  line += ",\"windows\":true";
  // Variables named in TALVOR_SAMPLE_GAME_REPORT_ENV (comma-separated) are
  // echoed, so a test can see what environment the game got.
  std::wstring names;
  if (get_env(L"TALVOR_SAMPLE_GAME_REPORT_ENV", names)) {
    line += ",\"env\":{";
    bool first = true;
    std::size_t start = 0;
    while (start <= names.size()) {
      std::size_t comma = names.find(L',', start);
      if (comma == std::wstring::npos) comma = names.size();
      const std::wstring name = names.substr(start, comma - start);
      start = comma + 1;
      if (name.empty()) continue;
      if (!first) line += ",";
      first = false;
      std::wstring value;
      line += json_string(utf8(name)) + ":" +
              (get_env(name.c_str(), value) ? json_string(utf8(value)) : std::string("null"));
    }
    line += "}";
  }
  return line + "}\n";
}

// The report appears whole or not at all: a test polling for it never reads
// half a line.
bool write_report(const std::wstring& path, const std::string& line) {
  const std::wstring temp = path + L".tmp." + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written,
                            nullptr) &&
                  written == line.size();
  CloseHandle(file);
  if (!ok || !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      InflateRect(&area, -16, -16);
      DrawTextW(dc, g_lines.c_str(), -1, &area, DT_LEFT | DT_TOP | DT_WORDBREAK);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
      if (wparam == kLingerTimer) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 0; argv != nullptr && i < argc; ++i) args.emplace_back(argv[i]);
  if (argv != nullptr) LocalFree(argv);

  std::wstring cwd(MAX_PATH, L'\0');
  DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (length > cwd.size()) {
    cwd.assign(length, L'\0');
    length = GetCurrentDirectoryW(length, cwd.data());
  }
  cwd.resize(length);

  // What the game was given is reported before any window work: a display
  // or font problem must not hide the arguments.
  int status = 0;
  std::wstring report;
  if (get_env(L"TALVOR_SAMPLE_GAME_REPORT", report) && !report.empty()) {
    if (!write_report(windows_name(report), report_line(args, cwd))) status = 1;
  }

  g_lines = L"Talvor sample game\r\n\r\nServer: " +
            (args.size() > 1 ? args[1] : std::wstring(L"(none given)")) +
            L"\r\nArguments: " + std::to_wstring(args.empty() ? 0 : args.size() - 1) +
            L"\r\nWorking folder: " + cwd;

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  RegisterClassW(&window_class);
  HWND window = CreateWindowW(kWindowClass, L"Talvor sample game",
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                              CW_USEDEFAULT, CW_USEDEFAULT, 480, 200, nullptr, nullptr, instance,
                              nullptr);
  if (window == nullptr) return 2;
  ShowWindow(window, show);
  UpdateWindow(window);

  std::wstring linger;
  if (get_env(L"TALVOR_SAMPLE_GAME_LINGER_MS", linger)) {
    wchar_t* end = nullptr;
    const unsigned long ms = std::wcstoul(linger.c_str(), &end, 10);
    if (end != linger.c_str() && *end == L'\0') {
      SetTimer(window, kLingerTimer, static_cast<UINT>(ms), nullptr);
    }
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return status;
}
