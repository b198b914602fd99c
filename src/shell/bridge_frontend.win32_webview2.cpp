// The WebView2 backend as the bridge's frontend: jobs for the UI thread,
// event scripts, and the page's calls and their replies.

#include "shell/application.win32_webview2.h"
#include "shell/webview2_channel.h"

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace talvor::shell {

void WebView2Shell::post_to_main(std::function<void()> job) {
  auto* owned = new std::function<void()>(std::move(job));
  // A successful post passes ownership of the job to the message as a raw pointer; a failed one
  // leaves it here to be freed without running.
  if (!::PostMessageW(window_, RUN_JOB_MESSAGE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

void WebView2Shell::evaluate_script(const std::string& script, std::function<void()> done) {
  if (closed_ || !webview_) {
    // Completion is reported even without a page, since the bridge holds replies back while
    // evaluations are in flight.
    done();
    return;
  }
  const std::uint64_t id = next_evaluation_++;
  // Stored before the script starts, so that both the completion handler and the failure path can
  // find the callback by its id.
  evaluating_.emplace(id, std::move(done));
  auto handler = ScriptExecuted::make([this, id](HRESULT, LPCWSTR) { finish_evaluation(id); });
  if (FAILED(webview_->ExecuteScript(wide(script).c_str(), handler.get()))) finish_evaluation(id);
}

void WebView2Shell::new_document() {
  // A reply remembers the number current when its call arrived: one asked under 3 is dropped once
  // this is 4, so it never reaches a newer page.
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

void WebView2Shell::finish_evaluation(std::uint64_t id) {
  const auto found = evaluating_.find(id);
  if (found == evaluating_.end()) return;
  auto done = std::move(found->second);
  // Erased before the callback runs, so a callback that starts another evaluation can change the
  // map freely and a repeated finish finds nothing.
  evaluating_.erase(found);
  done();
}

}  // namespace talvor::shell
