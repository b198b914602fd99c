#include "window/loopback_origin.h"

namespace talvor::app {

bool is_loopback_http_origin(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  // Matched whole, because the colons inside the brackets would otherwise be taken for the start
  // of the port.
  if (rest.starts_with("[::1]")) {
    host = "[::1]";
    rest.remove_prefix(host.size());
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    // Five digits at most keep the sum below from overflowing: 99999 still fits and is then
    // refused as above 65535.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four plain numbers.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  // With `<=`, "127.0.0.1." gets one more, empty part and is refused; without a final dot, `start`
  // ends at size + 1.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace talvor::app
