#pragma once

#include "text/strict_json.h"
#include "text/strict_reader.h"

#include <string_view>

namespace talvor::text::strict::internal {

// Line and column of the character at the failure's offset, both counted from
// 1, columns in characters. At the end of the body: the last line and the
// number of characters on it (0 when the body is empty or ends with a line
// break).
Problem locate(std::string_view body, Failure failure);

}  // namespace talvor::text::strict::internal
