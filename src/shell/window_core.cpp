#include "shell/window_core.h"

#include <cstdint>
#include <cstdio>

namespace talvor::shell {

bool has_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

std::string path_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    const std::size_t path = rest.find_first_of("/?#");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::string instance_name(std::string_view identifier, std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char digest[20];
  std::snprintf(digest, sizeof digest, "d%016llx", static_cast<unsigned long long>(hash));
  return std::string(identifier) + "." + digest;
}

WindowCore::WindowCore(const AppContext& context, const RunOptions& options,
                       std::string_view embedded_origin)
    : embedded_origin_(embedded_origin) {
  if (options.dev_server_url.empty()) {
    page_origin_ = embedded_origin_;
    start_address_ = embedded_origin_ + "/" + context.window.content;
  } else {
    page_origin_ = origin_of(options.dev_server_url);
    start_address_ = options.dev_server_url;
  }
}

RequestRoute WindowCore::route_request(std::string_view url) const {
  if (has_origin(url, embedded_origin_)) return RequestRoute::embedded;
  if (url.starts_with("data:") || url.starts_with("blob:")) return RequestRoute::in_page;
  if (has_origin(url, page_origin_)) return RequestRoute::network;
  return RequestRoute::refused;
}

AfterProcessEnd WindowCore::process_ended() {
  if (!std::exchange(page_loaded_, false)) return AfterProcessEnd::fail_start;
  return AfterProcessEnd::reload;
}

std::string WindowCore::start_failure(std::string_view what_ended) {
  return std::string(what_ended) + " before the page loaded";
}

}  // namespace talvor::shell
