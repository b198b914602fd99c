#pragma once

#include "shell/app_context.h"
#include "shell/bridge.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// What a window backend implements: the few things only its engine can do.
// Everything else about the window (its origin rules, what it may load and
// call, the crash rule) is the window core's (window_core.h), which the
// backend consults; the channel is Bridge's, which it carries.
namespace talvor::shell {

struct RunOptions {
  // Allow a WebDriver session to control the window.
  bool automation = false;
  // Load the page from here instead of the embedded files; empty for those.
  std::string dev_server_url;
  bool developer_tools = false;
  // Names this launcher among the user's running ones (one per data folder):
  // a second start with the same name brings the running window to the
  // front and ends instead of opening another. Empty: no such check.
  std::string instance_key;
};

// Requires: the origin the embedded page is served from, constant.
std::string_view backend_page_origin();
// Requires: the origin the policy's connect-src names for the channel.
std::string_view backend_ipc_origin();

// Requires: whatever the engine needs set in the process before any thread
// or window exists (its environment variables, the DPI awareness); returns
// the names of the variables set, which programs the launcher starts should
// not inherit.
std::vector<std::string> prepare_backend_process();

// Requires: whether set_invite_key may run to completion on the UI thread
// (the key store there never waits for the user), rather than on a worker.
bool backend_stores_key_inline();

// Requires: opens the window and its one web view as described below, runs
// the event loop until the window closes, and returns the error that ended a
// failed start. In detail, with a WindowCore over backend_page_origin():
//   - the window from context.window (title, inner size in logical pixels,
//     fixed size, icons); a second start for options.instance_key shows the
//     first window and returns success at once (single_instance.h);
//   - every request goes where WindowCore::route_request says, the embedded
//     ones answered by serve_page_file with context.content_security_policy;
//   - navigation and new windows only as the core allows them;
//   - Bridge::page_script injected into the top frame before the page's
//     scripts, each message of it passed to WindowCore::handle_call with the
//     sending document's address, and the reply given back to that call;
//   - the view implements BridgeFrontend, attached once it exists and
//     detached before it goes; Bridge::document_changed on every new
//     document, WindowCore::page_loaded when one has loaded;
//   - an engine process that ends does what WindowCore::process_ended says;
//   - no browser chrome (menus, zoom, reload and history keys and gestures)
//     unless options.developer_tools; automation, if asked for, gets the one
//     view (WindowCore::take_automation_view).
std::expected<void, std::string> run_backend(const AppContext& context, const RunOptions& options,
                                             Bridge& bridge);

}  // namespace talvor::shell
