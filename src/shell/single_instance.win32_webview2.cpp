// The single instance on Windows: a named mutex in the session's namespace
// says whether a launcher for the data folder runs; its window, found by its
// class name, is asked to come to the front.

#include "shell/single_instance.h"

#include "platform/wide.win32.h"
#include "shell/window_class.win32_webview2.h"
#include "shell/window_core.h"

#include <windows.h>

#include <string>

namespace talvor::shell {

struct SingleInstance::Registration {
  HANDLE mutex = nullptr;
  ~Registration() {
    if (mutex != nullptr) ::CloseHandle(mutex);
  }
};

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::hand_over(std::string_view identifier, std::string_view key,
                               std::function<void()>) {
  if (key.empty()) return false;
  const auto name = platform::widen(instance_name(identifier, key));
  if (!name) return false;
  // The mutex is never taken: while its handle is open, the name exists.
  const std::wstring mutex_name = L"Local\\" + *name;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return false;  // nothing can be handed over
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    registration_ = std::make_unique<Registration>();
    registration_->mutex = mutex;
    return false;
  }
  ::CloseHandle(mutex);
  // The running launcher's window; one still starting shows its own soon.
  if (HWND window = ::FindWindowW(name->c_str(), nullptr)) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    // This start came from the user, so it may hand the foreground on.
    ::AllowSetForegroundWindow(process);
    ::PostMessageW(window, SHOW_WINDOW_MESSAGE, 0, 0);
  }
  return true;
}

}  // namespace talvor::shell
