// The parts of the file calls that are the same on every system, built on
// each backend's read_some.

#include "platform/file_io.h"

#include <algorithm>
#include <string>
#include <utility>

namespace talvor::platform {

// The path in UTF-8 on every system (a Windows path's native form is UTF-16).
std::string OsError::message() const {
  std::string out = "cannot " + operation;
  if (!path.empty()) {
    const auto name = path.u8string();
    out += " " + std::string(name.begin(), name.end());
  }
  return out + ": " + text;
}

FileResult<std::string> read_all(NativeHandle file) {
  // Read straight into the result, so no other buffer ever holds the bytes
  // (some files hold secrets).
  std::string content;
  std::size_t used = 0;
  for (;;) {
    if (content.size() - used < 4096)
      content.resize(std::max<std::size_t>(content.size() * 2, 4096));
    auto got = read_some(file, content.data() + used, content.size() - used);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    used += *got;
  }
  content.resize(used);
  return content;
}

}  // namespace talvor::platform
