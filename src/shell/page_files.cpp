/*
 * Answers the web view's requests from a table of Brotli-compressed files. serve_page_file drives
 * the rest: it finds the entry, decompresses it and takes the content type from the path of the
 * entry found, not from the request, so "/about" answered by "/about.html" goes out as text/html.
 * The policy is passed in ready made, and no state is kept between requests.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace talvor::shell {

std::string content_security_policy(std::string_view script_hash, std::string_view ipc_origin) {
  std::string script_src = "'self'";
  // The hash is appended as given, so it must already carry the single quotes the policy syntax
  // asks for. When empty, script-src stays at 'self' alone.
  if (!script_hash.empty()) {
    script_src += ' ';
    script_src += script_hash;
  }
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "script-src " + script_src + "; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "img-src 'self' data:; ";
  policy += "connect-src ipc: ";
  policy += ipc_origin;
  return policy;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension, while
  // "/app.min.js" yields ".js". The comparison is case-sensitive: ".PNG" gets the fallback type.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& [ext, type] : types) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

// The binary search needs the table sorted by path in ascending byte order; otherwise entries that
// exist could be missed.
const EmbeddedFile* find_exact(const EmbeddedFiles& files, std::string_view path) {
  const auto it = std::lower_bound(
      files.files.begin(), files.files.end(), path,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
  return it != files.files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

const EmbeddedFile* find_page_file(const EmbeddedFiles& files, std::string_view request_path) {
  const std::string path = request_path.empty() ? std::string("/") : std::string(request_path);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const EmbeddedFile* file = find_exact(files, candidate)) return file;
  }
  return find_exact(files, "/index.html");
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Passed in as the room available and returned as the bytes written. A stream longer than the
  // recorded size makes the decoder fail; a shorter one succeeds, and only the size comparison
  // catches it.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.brotli.size(), file.brotli.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return std::unexpected("embedded file " + std::string(file.path) + " is damaged");
  }
  return out;
}

std::expected<PageResponse, std::string> serve_page_file(const EmbeddedFiles& files,
                                                         std::string_view request_path,
                                                         std::string_view policy) {
  const EmbeddedFile* file = find_page_file(files, request_path);
  if (file == nullptr) {
    return std::unexpected("no embedded file answers " + std::string(request_path));
  }
  auto body = decompress(*file);
  if (!body) return std::unexpected(body.error());
  PageResponse response;
  response.path = file->path;
  response.content_type = content_type_for(file->path);
  response.body = std::move(*body);
  if (response.content_type == "text/html") response.content_security_policy = policy;
  return response;
}

}  // namespace talvor::shell
