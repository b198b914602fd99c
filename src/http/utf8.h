#pragma once

#include <string_view>

namespace talvor::http {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

}  // namespace talvor::http
