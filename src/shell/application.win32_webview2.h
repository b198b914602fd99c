#pragma once

// What the files of the WebView2 backend share: the engine's handler types,
// the loader, and the shell that holds the window and its web view.

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/com.win32_webview2.h"
#include "shell/single_instance.h"
#include "shell/window_core.h"

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace talvor::shell {

inline constexpr std::string_view kPageOrigin = "http://talvor.localhost";
inline constexpr UINT RUN_JOB_MESSAGE = WM_APP + 1;
// What the loader answers when it finds no runtime.
inline constexpr HRESULT RUNTIME_MISSING = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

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

std::wstring wide(std::string_view text);

// The text of a string the engine handed over, which is freed here.
std::string take_text(LPWSTR text);

std::string hresult_text(HRESULT result);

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
std::expected<Loader, std::string> open_loader();

// The engine's data (caches, its own storage) go to the user's local
// application-data folder under the launcher's identifier: not beside the
// executable, whose folder may not be writable, and not in the roaming
// folder, which holds the launcher's own files alone.
std::expected<std::wstring, std::string> engine_data_folder(std::string_view identifier);

// The task dialog of a machine without the WebView2 runtime.
void show_runtime_missing(const std::wstring& title);

class WebView2Shell final : public BridgeFrontend {
 public:
  WebView2Shell(const AppContext& context, const RunOptions& options, Bridge& bridge)
      : context_(context),
        options_(options),
        bridge_(bridge),
        core_(context, options, kPageOrigin),
        title_(wide(context.window.title)) {}

  std::expected<void, std::string> run();

  void post_to_main(std::function<void()> job) override;
  void evaluate_script(const std::string& script, std::function<void()> done) override;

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

}  // namespace talvor::shell
