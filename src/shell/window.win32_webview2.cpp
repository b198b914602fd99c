// The WebView2 backend's window: its class, its size for the monitor's DPI,
// and its messages.

#include "platform/wide.win32.h"
#include "shell/application.win32_webview2.h"
#include "shell/backend.h"
#include "shell/window_class.win32_webview2.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvor::shell {

namespace {

// The icon group of the executable's resources.
constexpr int APP_ICON = 32512;

}  // namespace

std::expected<void, std::string> WebView2Shell::create_window() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // A later start for the same data folder finds this window by its class.
  const std::wstring class_name =
      wide(options_.instance_key.empty()
               ? context_.identity.identifier
               : instance_name(context_.identity.identifier, options_.instance_key));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(APP_ICON));
  window_class.hIconSm = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(APP_ICON), IMAGE_ICON,
                   ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = class_name.c_str();
  if (::RegisterClassExW(&window_class) == 0) {
    return std::unexpected("cannot register the window class: " +
                           platform::windows_error_text(::GetLastError()));
  }
  // Minimize, maximize and close; no border to resize by unless the
  // configuration asks for one.
  style_ = WS_OVERLAPPEDWINDOW;
  if (!context_.window.resizable) style_ &= ~WS_THICKFRAME;
  if (!context_.window.minimizable) style_ &= ~WS_MINIMIZEBOX;
  // Hidden until the web view exists: a machine that cannot show the page
  // shows no window.
  window_ =
      ::CreateWindowExW(0, class_name.c_str(), title_.c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    return std::unexpected("cannot create the window: " +
                           platform::windows_error_text(::GetLastError()));
  }
  fit_client_area(::GetDpiForWindow(window_));
  return {};
}

// The inner size is in logical pixels: at the window's DPI it covers as many
// device pixels as the scale says.
void WebView2Shell::fit_client_area(UINT dpi) {
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  RECT rect{0, 0, ::MulDiv(context_.window.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
            ::MulDiv(context_.window.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&rect, style_, FALSE, 0, dpi);
  ::SetWindowPos(window_, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WebView2Shell::resize_view() {
  if (!controller_) return;
  RECT client;
  ::GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

void WebView2Shell::bring_to_front() {
  if (!window_shown_) return;  // it shows itself once the web view exists
  if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
  ::SetForegroundWindow(window_);
}

LRESULT CALLBACK WebView2Shell::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* shell = static_cast<WebView2Shell*>(create->lpCreateParams);
    // Messages arrive before CreateWindowExW returns the handle.
    shell->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
  }
  auto* self = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT WebView2Shell::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case RUN_JOB_MESSAGE: {
      std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
      if (!closed_) (*job)();
      return 0;
    }
    case SHOW_WINDOW_MESSAGE:
      bring_to_front();
      return 0;
    case WM_SIZE:
      if (controller_) {
        controller_->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
        resize_view();
      }
      return 0;
    case WM_DPICHANGED: {
      // The suggested rectangle keeps the inner size in logical pixels.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      resize_view();
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DESTROY:
      // Closing the window ends the application.
      closed_ = true;
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

std::vector<std::string> prepare_backend_process() {
  // Per-monitor DPI awareness, before any window: the page's 800 by 600
  // logical pixels are drawn at each monitor's own density instead of being
  // stretched as a bitmap, and the window follows a move to another monitor.
  // The manifest says nothing of DPI; this is the shell's choice.
  using SetContextFunction = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const auto set_context = library_function<SetContextFunction>(::GetModuleHandleW(L"user32.dll"),
                                                                "SetProcessDpiAwarenessContext");
  if (set_context != nullptr && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                                 set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
    return {};
  }
  // Windows 10 before 1703.
  using SetAwarenessFunction = HRESULT(WINAPI*)(int);
  const auto set_awareness = library_function<SetAwarenessFunction>(::LoadLibraryW(L"shcore.dll"),
                                                                    "SetProcessDpiAwareness");
  constexpr int PER_MONITOR_AWARE = 2;
  if (set_awareness != nullptr) set_awareness(PER_MONITOR_AWARE);
  return {};
}

}  // namespace talvor::shell
