#include "shell/app_context.h"

#include "build_info.h"
#include "shell/backend.h"
#include "shell/page_files.h"

namespace talvor::shell {

std::expected<AppContext, std::string> build_app_context(const EmbeddedFiles& page_files,
                                                         const EmbeddedFiles& icons) {
  AppContext context;
  context.identity = {
      .product_name = "Talvor Launcher",
      .version = std::string(build_info::launcher_version),
      .identifier = std::string(build_info::app_id),
      .authors = "Kestrel Works",
      .description = "Talvor alpha launcher",
  };
  context.window = {
      .label = "main",
      .title = "Talvor Launcher",
      .content = "index.html",
      .width = 800,
      .height = 600,
      .resizable = false,
      .decorations = true,
      .minimizable = true,
      .closable = true,
  };

  // A table that cannot serve the page is a broken build; finding out here
  // turns it into a start-up failure instead of a blank window.
  if (page_files.script_hash.empty()) {
    return std::unexpected(std::string("the page files carry no script hash"));
  }
  bool has_document = false;
  for (const EmbeddedFile& file : page_files.files) {
    auto content = decompress(file);
    if (!content) return std::unexpected(content.error());
    has_document = has_document || file.path == "/index.html";
  }
  if (!has_document) return std::unexpected(std::string("the page files hold no index.html"));
  context.page_files = &page_files;
  context.icons = &icons;
  context.content_security_policy =
      content_security_policy(page_files.script_hash, backend_ipc_origin());
  // Of the shell's own operations the page needs only these two; the
  // launcher's commands are not part of the set.
  context.permissions.operations = {"event.listen", "event.unlisten"};
  return context;
}

}  // namespace talvor::shell
