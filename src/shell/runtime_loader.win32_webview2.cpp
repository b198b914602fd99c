// The WebView2 loader, the engine's data folder, and the dialog of a machine
// without the runtime.

#include "platform/own_process.win32.h"
#include "platform/wide.win32.h"
#include "shell/application.win32_webview2.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

namespace talvor::shell {

namespace {

constexpr const wchar_t* RUNTIME_DOWNLOAD_PAGE =
    L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr const wchar_t* LOADER_FILE = L"WebView2Loader.dll";

HRESULT CALLBACK runtime_dialog_event(HWND, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  // The one link of the text: Microsoft's download page, in the player's
  // own browser.
  if (notification == TDN_HYPERLINK_CLICKED) {
    ::ShellExecuteW(nullptr, L"open", RUNTIME_DOWNLOAD_PAGE, nullptr, nullptr, SW_SHOWNORMAL);
  }
  return S_OK;
}

}  // namespace

std::expected<Loader, std::string> open_loader() {
  const std::filesystem::path folder = platform::own_program_path().parent_path();
  if (folder.empty()) {
    return std::unexpected("cannot find the launcher's own folder: " +
                           platform::windows_error_text(::GetLastError()));
  }
  const std::filesystem::path path = folder / LOADER_FILE;
  HMODULE library = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return std::unexpected("cannot load " + platform::narrow(path.wstring()) + ": " +
                           platform::windows_error_text(::GetLastError(), LOADER_FILE));
  }
  Loader loader;
  loader.create_environment = library_function<CreateEnvironmentFunction>(
      library, "CreateCoreWebView2EnvironmentWithOptions");
  loader.browser_version = library_function<BrowserVersionFunction>(
      library, "GetAvailableCoreWebView2BrowserVersionString");
  if (loader.create_environment == nullptr || loader.browser_version == nullptr) {
    return std::unexpected(platform::narrow(path.wstring()) +
                           " is not the WebView2 loader: a function of it is missing");
  }
  return loader;
}

std::expected<std::wstring, std::string> engine_data_folder(std::string_view identifier) {
  PWSTR folder = nullptr;
  const HRESULT result =
      ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    if (folder != nullptr) ::CoTaskMemFree(folder);
    return std::unexpected("cannot find the local application-data folder: " +
                           hresult_text(result));
  }
  std::wstring path = folder;
  ::CoTaskMemFree(folder);
  return path + L"\\" + wide(identifier);
}

void show_runtime_missing(const std::wstring& title) {
  const std::wstring content =
      std::wstring(
          L"The launcher shows its window with the Microsoft Edge WebView2 runtime, "
          L"which was not found on this computer.\n\nInstall the runtime from <a href=\"") +
      RUNTIME_DOWNLOAD_PAGE +
      L"\">Microsoft's download page</a>, then start the launcher again.\n\nIf the runtime is "
      L"installed already, it may be installed for another user account only: install it for "
      L"this account as well.";
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
  config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszMainInstruction = L"The WebView2 runtime was not found";
  config.pszContent = content.c_str();
  config.pfCallback = runtime_dialog_event;
  // Only version 6 of the common controls, which the manifest asks for, has
  // task dialogs; looked up at run time, so that a program without that
  // manifest still starts.
  using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  const auto task_dialog =
      library_function<TaskDialogFunction>(::LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect");
  if (task_dialog != nullptr && SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr))) return;
  const std::wstring text =
      std::wstring(L"The WebView2 runtime was not found.\n\nInstall it from ") +
      RUNTIME_DOWNLOAD_PAGE +
      L" and start the launcher again. If it is installed already, it may be installed for "
      L"another user account only.";
  ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace talvor::shell
