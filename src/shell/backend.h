#pragma once

#include "shell/app_context.h"
#include "shell/bridge.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// What a window backend provides (the gtk-webkit one in *.gtk_webkit.cpp
// now; docs/porting.md says what another one needs).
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

// The origin the embedded page is served from, e.g. "talvor://localhost".
std::string_view backend_page_origin();
// The origin named in the policy's connect-src for the command channel.
std::string_view backend_ipc_origin();

// Sets what the backend's engine reads from the process environment (its
// helper processes inherit it). Called before the process starts any other
// thread, as changing the environment is not safe while one might read it.
// Returns the names of the variables it set, which are the engine's alone:
// programs the launcher starts should not inherit them.
std::vector<std::string> prepare_backend_process();

// Creates the window and its web view from the context and runs the event
// loop until the window is closed. An error is the backend's description of
// what failed while creating or running them.
std::expected<void, std::string> run_backend(const AppContext& context, const RunOptions& options,
                                             Bridge& bridge);

}  // namespace talvor::shell
