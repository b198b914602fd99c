#pragma once

#include "shell/app_context.h"
#include "shell/backend.h"
#include "shell/bridge.h"

#include <string>
#include <string_view>
#include <utility>

// The window's rules that hold whatever engine draws it: which origin the
// page lives on, what it may load and call, and what follows when the
// engine's processes end. A backend asks the core and does what it says.
namespace talvor::shell {

// Whether `url` lies within `origin` ("scheme://host[:port]").
bool has_origin(std::string_view url, std::string_view origin);
// "scheme://host[:port]" of a URL; the text itself when it has no "://".
std::string origin_of(std::string_view url);
// The path of a URL without its query or fragment; "/" when it has none.
std::string path_of(std::string_view url);

// The name under which the launcher for one data folder (`key`) makes
// itself known to later starts: the identifier and a digest of the key.
std::string instance_name(std::string_view identifier, std::string_view key);

// Where a request of the web view is answered.
enum class RequestRoute {
  embedded,  // from the embedded page files
  network,   // by the development server the page came from
  in_page,   // by the engine itself: data: and blob: addresses
  refused,   // nowhere: not found
};

// What follows when one of the engine's processes ended.
enum class AfterProcessEnd {
  reload,      // the page had run: show it again (a new engine if need be)
  fail_start,  // the page never showed: the engine cannot run here
};

class WindowCore {
 public:
  // `embedded_origin` is the backend's origin of the embedded page files.
  WindowCore(const AppContext& context, const RunOptions& options,
             std::string_view embedded_origin);

  // The origin of the document the window shows: the embedded page's, or
  // the development server's.
  const std::string& page_origin() const { return page_origin_; }
  // The address the window loads first, and again after a crash.
  const std::string& start_address() const { return start_address_; }

  RequestRoute route_request(std::string_view url) const;
  // The window shows the launcher's page and nothing else.
  bool allows_navigation(std::string_view url) const { return has_origin(url, page_origin_); }
  // The launcher has one window.
  static constexpr bool allows_new_window() { return false; }
  bool accepts_call_from(std::string_view document_url) const {
    return has_origin(document_url, page_origin_);
  }

  // One message of the page, from the document at `document_url`: refused
  // unless that document is the page's, handed to the bridge otherwise.
  void handle_call(Bridge& bridge, std::string_view document_url, std::string_view message,
                   Bridge::Respond respond) const {
    if (!accepts_call_from(document_url)) {
      bridge.refuse(std::move(respond));
      return;
    }
    bridge.handle_message(message, std::move(respond));
  }

  // The document finished loading.
  void page_loaded() { page_loaded_ = true; }
  // The engine's page (or browser) process ended. A page that had run is
  // shown again, and a process that ends again before it has loaded fails
  // the start.
  AfterProcessEnd process_ended();
  // The message of a failed start after `what_ended` ("the web content
  // process crashed").
  static std::string start_failure(std::string_view what_ended);

  // True the first time only: an automation session gets the one window's
  // view, and the launcher opens no others.
  bool take_automation_view() { return !std::exchange(automation_view_taken_, true); }

 private:
  std::string embedded_origin_;
  std::string page_origin_;
  std::string start_address_;
  bool page_loaded_ = false;
  bool automation_view_taken_ = false;
};

}  // namespace talvor::shell
