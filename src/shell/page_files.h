#pragma once

#include "shell/embedded_files.h"

#include <expected>
#include <string>
#include <string_view>

namespace talvor::shell {

// The page's content security policy, with the page script's hash source
// appended to script-src. `ipc_origin` is the backend's local IPC origin.
std::string content_security_policy(std::string_view script_hash, std::string_view ipc_origin);

// "text/html", "text/javascript", "text/css", … by the path's extension.
std::string_view content_type_for(std::string_view path);

// Looks the request path up as it is, then with ".html" appended, then with
// "/index.html" appended, then falls back to "/index.html"; null only when
// the table holds none of these.
const EmbeddedFile* find_page_file(const EmbeddedFiles& files, std::string_view request_path);

// The file's original bytes.
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

struct PageResponse {
  std::string path;  // the embedded file that answered
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // set on HTML documents only
};

// Answers one request of the web view from the embedded table.
std::expected<PageResponse, std::string> serve_page_file(const EmbeddedFiles& files,
                                                         std::string_view request_path,
                                                         std::string_view policy);

}  // namespace talvor::shell
