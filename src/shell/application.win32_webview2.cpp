// The WebView2 backend: one Win32 window holding one WebView2 controller that
// shows the embedded page from a local origin the engine never looks up
// (every request of it is answered here), with the page ↔ shell channel
// carried by web messages (calls and replies, webview2_channel.h) and by
// ExecuteScript (events). Every engine call is made on the UI thread: the
// engine's handlers run there, and the runtime's workers reach it only
// through post_to_main.

#include "shell/application.win32_webview2.h"

#include "platform/wide.win32.h"
#include "shell/backend.h"
#include "shell/webview2_channel.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <string>
#include <utility>

namespace talvor::shell {

namespace {

// Calls travel as web messages, which no policy governs; the policy still
// names the engine's IPC origin in connect-src, as its own channel would use.
// Requests to it are answered not found, like every other origin's.
constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

}  // namespace

std::wstring wide(std::string_view text) {
  return platform::widen(text).value_or(std::wstring());
}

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

void WebView2Shell::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
  if (window_ != nullptr && !closed_) ::DestroyWindow(window_);
}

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

std::expected<void, std::string> run_backend(const AppContext& context, const RunOptions& options,
                                             Bridge& bridge) {
  WebView2Shell shell(context, options, bridge);
  return shell.run();
}

}  // namespace talvor::shell
