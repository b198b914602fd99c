#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvor::http {

// The proxies named by the conventional environment variables, captured once
// when a client is built. libcurl would read some of these by itself, with
// other precedence rules, so the client always sets the outcome explicitly.
struct ProxySettings {
  std::optional<std::string> http;   // for http URLs
  std::optional<std::string> https;  // for https URLs
  // Hosts reached directly, in the usual comma-separated form; empty for none.
  std::string no_proxy;

  // Upper-case names win over lower-case ones; a scheme's own variable wins
  // over ALL_PROXY. HTTP_PROXY and http_proxy are ignored when REQUEST_METHOD
  // is set: in a CGI-like environment a client's "Proxy:" header would land
  // in HTTP_PROXY. Empty or non-UTF-8 values count as unset.
  static ProxySettings from_environment();

  // The proxy URL for a request whose URL has this scheme ("http"/"https"),
  // or nullopt for a direct connection. NO_PROXY is applied per host by the
  // transfer itself.
  std::optional<std::string> for_scheme(std::string_view scheme) const;
};

}  // namespace talvor::http
