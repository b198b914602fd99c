// The WebView2 backend: one Win32 window holding one WebView2 controller that
// shows the embedded page from a local origin the engine never looks up
// (every request of it is answered here), with the page ↔ shell channel
// carried by web messages (calls and replies, webview2_channel.h) and by
// ExecuteScript (events). Every engine call is made on the UI thread: the
// engine's handlers run there, and the runtime's workers reach it only
// through post_to_main.

#include "shell/backend.h"

#include "platform/own_process.win32.h"
#include "platform/wide.win32.h"
#include "shell/page_files.h"
#include "shell/single_instance.h"
#include "shell/webview2_channel.h"
#include "shell/window_class.win32_webview2.h"
#include "shell/window_core.h"

#include <windows.h>

#include <WebView2.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace talvor::shell {

namespace {

constexpr std::string_view kPageOrigin = "http://talvor.localhost";
// Calls travel as web messages, which no policy governs; the policy still
// names the engine's IPC origin in connect-src, as its own channel would use.
// Requests to it are answered not found, like every other origin's.
constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
constexpr UINT RUN_JOB_MESSAGE = WM_APP + 1;
// What the loader answers when it finds no runtime.
constexpr HRESULT RUNTIME_MISSING = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr const wchar_t* RUNTIME_DOWNLOAD_PAGE =
    L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr const wchar_t* LOADER_FILE = L"WebView2Loader.dll";
// The icon group of the executable's resources.
constexpr int APP_ICON = 32512;

// An owned COM reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference of its own to `object`.
  explicit ComPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over the reference the caller holds.
  static ComPtr adopt(T* object) {
    ComPtr owned;
    owned.object_ = object;
    return owned;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For an out parameter that hands over a reference.
  T** put() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  template <class U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> other;
    if (object_ != nullptr) object_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* object_ = nullptr;
};

// A completion or event handler of the engine around a function.
template <class Interface, const IID* Iid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<void(Args...)> function) : function_(std::move(function)) {}

  static ComPtr<Interface> make(std::function<void(Args...)> function) {
    return ComPtr<Interface>::adopt(new Handler(std::move(function)));
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    function_(args...);
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::function<void(Args...)> function_;
};

using EnvironmentCreated = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, ICoreWebView2Environment*>;
using ControllerCreated = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, ICoreWebView2Controller*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            &IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            HRESULT, LPCWSTR>;
using ScriptExecuted = Handler<ICoreWebView2ExecuteScriptCompletedHandler,
                               &IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using ResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler,
                                  &IID_ICoreWebView2WebResourceRequestedEventHandler,
                                  ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler,
                                   &IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler,
                                    &IID_ICoreWebView2NavigationCompletedEventHandler,
                                    ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using ContentLoading =
    Handler<ICoreWebView2ContentLoadingEventHandler, &IID_ICoreWebView2ContentLoadingEventHandler,
            ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   &IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>;
using MessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler,
                                &IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed =
    Handler<ICoreWebView2ProcessFailedEventHandler, &IID_ICoreWebView2ProcessFailedEventHandler,
            ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ContextMenuRequested = Handler<ICoreWebView2ContextMenuRequestedEventHandler,
                                     &IID_ICoreWebView2ContextMenuRequestedEventHandler,
                                     ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>;

// A function of a library opened at run time.
template <class Function>
Function library_function(HMODULE library, const char* name) {
  if (library == nullptr) return nullptr;
  // Through the one function pointer type every other may be cast from.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

std::wstring wide(std::string_view text) {
  return platform::widen(text).value_or(std::wstring());
}

// The text of a string the engine handed over, which is freed here.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string narrow = platform::narrow(text);
  ::CoTaskMemFree(text);
  return narrow;
}

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  const std::string text = platform::windows_error_text(static_cast<DWORD>(result));
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

struct Loader {
  CreateEnvironmentFunction create_environment = nullptr;
  BrowserVersionFunction browser_version = nullptr;
};

// The SDK's loader beside the executable, by its full path: never one that
// the library search order would find elsewhere.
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

// The engine's data (caches, its own storage) go to the user's local
// application-data folder under the launcher's identifier: not beside the
// executable, whose folder may not be writable, and not in the roaming
// folder, which holds the launcher's own files alone.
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

HRESULT CALLBACK runtime_dialog_event(HWND, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  // The one link of the text: Microsoft's download page, in the player's
  // own browser.
  if (notification == TDN_HYPERLINK_CLICKED) {
    ::ShellExecuteW(nullptr, L"open", RUNTIME_DOWNLOAD_PAGE, nullptr, nullptr, SW_SHOWNORMAL);
  }
  return S_OK;
}

// The task dialog of a machine without the WebView2 runtime.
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

// What the key field's context menu keeps: editing.
bool is_editing_item(const std::string& name) {
  static constexpr std::string_view kept[] = {
      "undo", "redo", "cut", "copy", "paste", "pasteAndMatchStyle", "emoji", "selectAll"};
  for (std::string_view item : kept) {
    if (name == item) return true;
  }
  return false;
}

// Leaves the editing items of a menu, without separators at either end or
// next to each other; false when the menu cannot be read or nothing is left.
bool keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  UINT32 count = 0;
  if (FAILED(args->get_MenuItems(items.put())) || !items || FAILED(items->get_Count(&count))) {
    return false;
  }
  bool last_kept_is_separator = true;  // nothing kept yet
  UINT32 kept = 0;
  for (UINT32 index = 0; index < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    LPWSTR name = nullptr;
    if (FAILED(items->GetValueAtIndex(index, item.put())) || !item ||
        FAILED(item->get_Kind(&kind)) || FAILED(item->get_Name(&name))) {
      return false;
    }
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    const std::string item_name = take_text(name);
    const bool keep = separator ? !last_kept_is_separator : is_editing_item(item_name);
    if (keep) {
      last_kept_is_separator = separator;
      kept += separator ? 0 : 1;
      ++index;
    } else {
      if (FAILED(items->RemoveValueAtIndex(index))) return false;
      --count;
    }
  }
  if (count > 0 && last_kept_is_separator) items->RemoveValueAtIndex(count - 1);
  return kept > 0;
}

class WebView2Shell final : public BridgeFrontend {
 public:
  WebView2Shell(const AppContext& context, const RunOptions& options, Bridge& bridge)
      : context_(context),
        options_(options),
        bridge_(bridge),
        core_(context, options, kPageOrigin),
        title_(wide(context.window.title)) {}

  std::expected<void, std::string> run();

  void post_to_main(std::function<void()> job) override {
    auto* owned = new std::function<void()>(std::move(job));
    if (!::PostMessageW(window_, RUN_JOB_MESSAGE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
  }

  void evaluate_script(const std::string& script, std::function<void()> done) override {
    if (closed_ || !webview_) {
      done();
      return;
    }
    const std::uint64_t id = next_evaluation_++;
    evaluating_.emplace(id, std::move(done));
    auto handler = ScriptExecuted::make([this, id](HRESULT, LPCWSTR) { finish_evaluation(id); });
    if (FAILED(webview_->ExecuteScript(wide(script).c_str(), handler.get()))) finish_evaluation(id);
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  std::expected<void, std::string> create_window();
  void fit_client_area(UINT dpi);
  void resize_view();
  void bring_to_front();

  void create_environment();
  void environment_failed(HRESULT result);
  void on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  std::expected<void, std::string> set_up_view();
  void apply_settings(ICoreWebView2Settings* settings);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  ComPtr<ICoreWebView2WebResourceResponse> response(int status, const wchar_t* reason,
                                                    const std::string& body,
                                                    const std::wstring& headers);
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool top_frame);
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args);
  void new_document();
  void finish_evaluation(std::uint64_t id);
  void close_view();
  void fail(std::string message);

  const AppContext& context_;
  const RunOptions& options_;
  Bridge& bridge_;
  WindowCore core_;
  std::wstring title_;
  std::wstring channel_script_;
  std::wstring engine_data_;
  Loader loader_;
  SingleInstance single_instance_;
  HWND window_ = nullptr;
  DWORD style_ = 0;
  bool window_shown_ = false;
  // Set once the window is gone: nothing touches the engine after that.
  bool closed_ = false;
  bool runtime_missing_ = false;
  std::string failure_;

  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // Whether the engine reports each new document (ContentLoading).
  bool reports_content_loading_ = false;
  // Counts the documents shown: a reply goes only to the document that
  // made the call, whose call ids are its own.
  std::uint64_t document_ = 0;
  // The event scripts the engine has not finished yet.
  std::map<std::uint64_t, std::function<void()>> evaluating_;
  std::uint64_t next_evaluation_ = 0;
};

std::expected<void, std::string> WebView2Shell::run() {
  if (single_instance_.hand_over(context_.identity.identifier, options_.instance_key, {})) {
    return {};
  }
  auto page_script = bridge_.page_script(webview2_post_function());
  if (!page_script) return std::unexpected(page_script.error());
  channel_script_ = wide(webview2_injected_script(*page_script));

  auto loader = open_loader();
  if (!loader) return std::unexpected(loader.error());
  loader_ = *loader;
  LPWSTR version = nullptr;
  const HRESULT found = loader_.browser_version(nullptr, &version);
  if (version != nullptr) ::CoTaskMemFree(version);
  if (found == RUNTIME_MISSING) {
    show_runtime_missing(title_);
    return std::unexpected(std::string("the WebView2 runtime was not found"));
  }
  if (FAILED(found)) {
    return std::unexpected("cannot find the WebView2 runtime: " + hresult_text(found));
  }
  auto engine_data = engine_data_folder(context_.identity.identifier);
  if (!engine_data) return std::unexpected(engine_data.error());
  engine_data_ = std::move(*engine_data);

  // The engine's objects live in this thread's single-threaded apartment.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return std::unexpected("cannot start COM: " + hresult_text(com));
  if (auto created = create_window(); !created) return created;
  bridge_.attach(this);
  create_environment();

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  bridge_.attach(nullptr);
  close_view();
  if (runtime_missing_) show_runtime_missing(title_);
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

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

void WebView2Shell::create_environment() {
  auto handler =
      EnvironmentCreated::make([this](HRESULT result, ICoreWebView2Environment* created) {
        on_environment(result, created);
      });
  // No browser arguments, so no options.
  const HRESULT result =
      loader_.create_environment(nullptr, engine_data_.c_str(), nullptr, handler.get());
  if (FAILED(result)) environment_failed(result);
}

void WebView2Shell::environment_failed(HRESULT result) {
  if (result == RUNTIME_MISSING) {
    runtime_missing_ = true;
    fail("the WebView2 runtime was not found");
  } else {
    fail("the WebView2 environment could not be created: " + hresult_text(result));
  }
}

void WebView2Shell::on_environment(HRESULT result, ICoreWebView2Environment* created) {
  if (closed_) return;
  if (FAILED(result) || created == nullptr) {
    environment_failed(FAILED(result) ? result : E_FAIL);
    return;
  }
  environment_ = ComPtr<ICoreWebView2Environment>(created);
  auto handler = ControllerCreated::make(
      [this](HRESULT result, ICoreWebView2Controller* made) { on_controller(result, made); });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window_, handler.get());
  if (FAILED(started)) fail("the web view could not be created: " + hresult_text(started));
}

void WebView2Shell::on_controller(HRESULT result, ICoreWebView2Controller* made) {
  if (closed_) return;
  if (FAILED(result) || made == nullptr) {
    fail("the web view could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
    return;
  }
  controller_ = ComPtr<ICoreWebView2Controller>(made);
  if (auto ready = set_up_view(); !ready) {
    fail(ready.error());
    return;
  }
  resize_view();
  controller_->put_IsVisible(TRUE);
  if (!window_shown_) {
    window_shown_ = true;
    // As the program was started: normal, minimized or maximized.
    ::ShowWindow(window_, SW_SHOWDEFAULT);
    ::UpdateWindow(window_);
  }
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

std::expected<void, std::string> WebView2Shell::set_up_view() {
  const auto failed = [](const char* step, HRESULT result) {
    return std::unexpected(std::string("the web view could not be set up (") + step +
                           "): " + hresult_text(result));
  };
  HRESULT result = controller_->get_CoreWebView2(webview_.put());
  if (FAILED(result) || !webview_) return failed("no web view", FAILED(result) ? result : E_FAIL);

  ComPtr<ICoreWebView2Settings> settings;
  result = webview_->get_Settings(settings.put());
  if (FAILED(result) || !settings) return failed("settings", FAILED(result) ? result : E_FAIL);
  apply_settings(settings.get());

  // Every request of the page origin is answered here, and so is every other
  // one, not found: nothing the page asks for reaches the network.
  const std::wstring page_filter = wide(kPageOrigin) + L"/*";
  EventRegistrationToken token;
  if (FAILED(result = webview_->AddWebResourceRequestedFilter(
                 page_filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)) ||
      FAILED(result = webview_->AddWebResourceRequestedFilter(
                 L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL))) {
    return failed("request filter", result);
  }
  if (FAILED(result = webview_->add_WebResourceRequested(
                 ResourceRequested::make([this](ICoreWebView2*,
                                                ICoreWebView2WebResourceRequestedEventArgs* args) {
                   if (!closed_) serve(args);
                 }).get(),
                 &token))) {
    return failed("requests", result);
  }
  if (FAILED(result = webview_->add_NavigationStarting(
                 NavigationStarting::make([this](ICoreWebView2*,
                                                 ICoreWebView2NavigationStartingEventArgs* args) {
                   if (!closed_) on_navigation_starting(args, true);
                 }).get(),
                 &token)) ||
      FAILED(result = webview_->add_FrameNavigationStarting(
                 NavigationStarting::make([this](ICoreWebView2*,
                                                 ICoreWebView2NavigationStartingEventArgs* args) {
                   if (!closed_) on_navigation_starting(args, false);
                 }).get(),
                 &token))) {
    return failed("navigation", result);
  }
  if (FAILED(result = webview_->add_NewWindowRequested(
                 NewWindowRequested::make([](ICoreWebView2*,
                                             ICoreWebView2NewWindowRequestedEventArgs* args) {
                   // Handled without a window of its own: none opens.
                   if (!WindowCore::allows_new_window()) args->put_Handled(TRUE);
                 }).get(),
                 &token))) {
    return failed("new windows", result);
  }
  if (FAILED(result = webview_->add_WebMessageReceived(
                 MessageReceived::make([this](ICoreWebView2*,
                                              ICoreWebView2WebMessageReceivedEventArgs* args) {
                   if (!closed_) on_message(args);
                 }).get(),
                 &token))) {
    return failed("messages", result);
  }
  if (FAILED(result = webview_->add_ProcessFailed(
                 ProcessFailed::make([this](ICoreWebView2*,
                                            ICoreWebView2ProcessFailedEventArgs* args) {
                   if (!closed_) on_process_failed(args);
                 }).get(),
                 &token))) {
    return failed("process failures", result);
  }
  if (FAILED(result = webview_->add_NavigationCompleted(
                 NavigationCompleted::make([this](ICoreWebView2*,
                                                  ICoreWebView2NavigationCompletedEventArgs* args) {
                   BOOL success = FALSE;
                   if (!closed_ && SUCCEEDED(args->get_IsSuccess(&success)) && success) {
                     core_.page_loaded();
                   }
                 }).get(),
                 &token))) {
    return failed("navigation", result);
  }
  reports_content_loading_ = SUCCEEDED(webview_->add_ContentLoading(
      ContentLoading::make([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        if (!closed_) new_document();
      }).get(),
      &token));

  if (!options_.developer_tools) {
    // The key field keeps its editing items where the engine lets the menu
    // be edited; elsewhere there is no menu at all.
    auto menus = webview_.query<ICoreWebView2_11>(IID_ICoreWebView2_11);
    if (!menus ||
        FAILED(menus->add_ContextMenuRequested(
            ContextMenuRequested::make([this](ICoreWebView2*,
                                              ICoreWebView2ContextMenuRequestedEventArgs* args) {
              if (!closed_) on_context_menu(args);
            }).get(),
            &token))) {
      settings->put_AreDefaultContextMenusEnabled(FALSE);
    }
  }

  // The channel first, then the page: the script is in place for the first
  // document.
  result = webview_->AddScriptToExecuteOnDocumentCreated(
      channel_script_.c_str(),
      ScriptAdded::make([this](HRESULT added, LPCWSTR) {
        if (closed_) return;
        if (FAILED(added)) {
          fail("the page's channel could not be installed: " + hresult_text(added));
          return;
        }
        if (webview_) {
          webview_->Navigate(wide(core_.start_address()).c_str());
        }
      }).get());
  if (FAILED(result)) return failed("channel", result);
  return {};
}

void WebView2Shell::apply_settings(ICoreWebView2Settings* settings) {
  const BOOL developer = options_.developer_tools ? TRUE : FALSE;
  // A setting the engine does not know leaves its default.
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreDevToolsEnabled(developer);
  settings->put_AreDefaultContextMenusEnabled(TRUE);
  // Reload, zoom, find, print and the developer tools by keyboard; a
  // development build keeps them, to load a changed page.
  if (auto keys = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings3>(
          IID_ICoreWebView2Settings3)) {
    keys->put_AreBrowserAcceleratorKeysEnabled(developer);
  }
  // The page is laid out for exactly its inner size; nothing may zoom it or
  // move through its history.
  if (auto pinch = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings5>(
          IID_ICoreWebView2Settings5)) {
    pinch->put_IsPinchZoomEnabled(FALSE);
  }
  if (auto swipe = ComPtr<ICoreWebView2Settings>(settings).query<ICoreWebView2Settings6>(
          IID_ICoreWebView2Settings6)) {
    swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
}

ComPtr<ICoreWebView2WebResourceResponse> WebView2Shell::response(int status, const wchar_t* reason,
                                                                 const std::string& body,
                                                                 const std::wstring& headers) {
  ComPtr<ICoreWebView2WebResourceResponse> answer;
  if (!environment_) return answer;
  // The stream holds a copy of the bytes.
  ComPtr<IStream> stream = ComPtr<IStream>::adopt(::SHCreateMemStream(
      reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  environment_->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(),
                                          answer.put());
  return answer;
}

void WebView2Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri_text = nullptr;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri_text))) {
    return;
  }
  const std::string uri = take_text(uri_text);
  const RequestRoute route = core_.route_request(uri);
  // The development server's, or the page's own data.
  if (route == RequestRoute::network || route == RequestRoute::in_page) return;

  ComPtr<ICoreWebView2WebResourceResponse> answer;
  if (route == RequestRoute::embedded) {
    LPWSTR method_text = nullptr;
    const std::string method =
        SUCCEEDED(request->get_Method(&method_text)) ? take_text(method_text) : std::string("GET");
    if (method != "GET" && method != "HEAD") {
      answer = response(405, L"Method Not Allowed", {}, L"Allow: GET, HEAD");
    } else if (auto page = serve_page_file(*context_.page_files, path_of(uri),
                                           context_.content_security_policy)) {
      answer = response(200, L"OK", page->body,
                        wide(response_headers(page->content_type, page->content_security_policy)));
    }
  }
  if (!answer) answer = response(404, L"Not Found", {}, L"");
  if (answer) args->put_Response(answer.get());
}

void WebView2Shell::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args,
                                           bool top_frame) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri)) || !core_.allows_navigation(take_text(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  // Without the engine's word on the new document, its start is as close.
  if (top_frame && !reports_content_loading_) new_document();
}

void WebView2Shell::new_document() {
  ++document_;
  bridge_.document_changed();
}

void WebView2Shell::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  LPWSTR text = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  const std::string document = take_text(source);
  // Anything but one string is not the channel's.
  if (FAILED(args->TryGetWebMessageAsString(&text))) return;
  const auto call = parse_posted_call(take_text(text));
  if (!call) return;
  core_.handle_call(bridge_, document, call->message,
                    [this, id = call->call, asked_by = document_](std::string envelope) {
                      if (closed_ || !webview_ || asked_by != document_) return;
                      webview_->PostWebMessageAsJson(wide(reply_message(id, envelope)).c_str());
                    });
}

void WebView2Shell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  const bool page_process = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  const bool browser_process = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  // The engine starts its other helpers again by itself.
  if (!page_process && !browser_process) return;
  if (core_.process_ended() == AfterProcessEnd::fail_start) {
    fail(WindowCore::start_failure(page_process ? "the web content process ended"
                                                : "the WebView2 browser process ended"));
    return;
  }
  // The fresh document asks for the status again. Commands the old one
  // started run on (an update pressed in the new one waits for them).
  if (page_process) {
    // Reloaded in place: the history keeps one entry, so that no back
    // button or gesture can load the page anew in the middle of an update.
    if (webview_ && FAILED(webview_->Reload())) {
      webview_->Navigate(wide(core_.start_address()).c_str());
    }
    return;
  }
  // The browser process took the whole engine with it: a new one.
  close_view();
  new_document();
  create_environment();
}

void WebView2Shell::on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  // No browser menu (Back, Reload, Save as, Print, Inspect) anywhere; in a
  // text field the editing items stay, so that a key can be pasted.
  ComPtr<ICoreWebView2ContextMenuTarget> target;
  BOOL editable = FALSE;
  if (FAILED(args->get_ContextMenuTarget(target.put())) || !target ||
      FAILED(target->get_IsEditable(&editable))) {
    editable = FALSE;
  }
  if (!editable || !keep_editing_items(args)) args->put_Handled(TRUE);
}

void WebView2Shell::finish_evaluation(std::uint64_t id) {
  const auto found = evaluating_.find(id);
  if (found == evaluating_.end()) return;
  auto done = std::move(found->second);
  evaluating_.erase(found);
  done();
}

void WebView2Shell::close_view() {
  if (controller_) controller_->Close();
  webview_.reset();
  controller_.reset();
  environment_.reset();
  // Scripts of a closed view never finish: replies waiting on them go now.
  auto unfinished = std::move(evaluating_);
  evaluating_.clear();
  for (auto& [id, done] : unfinished) done();
}

void WebView2Shell::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
  if (window_ != nullptr && !closed_) ::DestroyWindow(window_);
}

}  // namespace

std::string_view backend_page_origin() {
  return kPageOrigin;
}
std::string_view backend_ipc_origin() {
  return kIpcOrigin;
}

bool backend_stores_key_inline() {
  // The Data Protection API never asks the user anything.
  return true;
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

std::expected<void, std::string> run_backend(const AppContext& context, const RunOptions& options,
                                             Bridge& bridge) {
  WebView2Shell shell(context, options, bridge);
  return shell.run();
}

}  // namespace talvor::shell
