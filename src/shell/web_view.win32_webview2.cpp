// The WebView2 backend's engine: its environment and controller, the web
// view's handlers, and a process of it that ends.

#include "shell/application.win32_webview2.h"

#include <windows.h>

#include <WebView2.h>

#include <string>
#include <utility>

namespace talvor::shell {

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

}  // namespace talvor::shell
