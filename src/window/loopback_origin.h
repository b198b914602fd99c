#pragma once

#include <string_view>

namespace talvor::app {

// Whether `url` is an http origin on this machine: http://localhost,
// http://127.x.y.z or http://[::1], with an optional port and final slash.
bool is_loopback_http_origin(std::string_view url);

}  // namespace talvor::app
