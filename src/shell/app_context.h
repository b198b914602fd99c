#pragma once

#include "shell/bridge.h"
#include "shell/embedded_files.h"

#include <expected>
#include <string>
#include <string_view>

namespace talvor::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string content;  // the document the window opens, within the page origin
  int width = 0;        // inner size in logical pixels
  int height = 0;
  bool resizable = false;
  bool decorations = true;
  bool minimizable = true;
  bool closable = true;
};

// Everything the shell needs to open the window, fixed at build time.
struct AppContext {
  Identity identity;
  WindowConfig window;
  const EmbeddedFiles* page_files = nullptr;
  const EmbeddedFiles* icons = nullptr;
  std::string content_security_policy;
  PermissionSet permissions;
};

// The launcher's context over the given page and icon tables. Fails when the
// page tables are unusable (no document, no script hash, a damaged file).
std::expected<AppContext, std::string> build_app_context(const EmbeddedFiles& page_files,
                                                         const EmbeddedFiles& icons);

}  // namespace talvor::shell
