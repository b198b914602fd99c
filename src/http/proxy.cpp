#include "http/proxy.h"

#include "text/utf8.h"

#include <cstdlib>

namespace talvor::http {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_of(const char* upper, const char* lower) {
  if (auto value = variable(upper)) return value;
  return variable(lower);
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  const auto all = first_of("ALL_PROXY", "all_proxy");
  settings.http = all;
  settings.https = all;
  if (std::getenv("REQUEST_METHOD") == nullptr) {
    if (auto http = first_of("HTTP_PROXY", "http_proxy")) settings.http = std::move(http);
  }
  if (auto https = first_of("HTTPS_PROXY", "https_proxy")) settings.https = std::move(https);
  // An empty NO_PROXY is a deliberate "bypass nothing" and does not fall
  // back to the lower-case spelling.
  if (const char* upper = std::getenv("NO_PROXY"); upper != nullptr && text::is_valid_utf8(upper)) {
    settings.no_proxy = upper;
  } else if (const char* lower = std::getenv("no_proxy");
             lower != nullptr && text::is_valid_utf8(lower)) {
    settings.no_proxy = lower;
  }
  return settings;
}

std::optional<std::string> ProxySettings::for_scheme(std::string_view scheme) const {
  if (scheme == "http") return http;
  if (scheme == "https") return https;
  return std::nullopt;
}

}  // namespace talvor::http
