#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::platform {

// Protects `plain` for the current user. The result is what goes into the
// file. When no Secret Service can be reached, the result is `plain` itself
// and `needs_private_file` tells the caller to rely on file permissions.
struct ProtectedSecret {
  std::string bytes;
  bool needs_private_file = false;
};
std::expected<ProtectedSecret, std::string> protect_secret(std::string_view plain);

// The plain bytes of a blob made by protect_secret for this user, or none when
// `stored` is not such a blob (or can no longer be opened).
std::optional<std::string> unprotect_secret(std::string_view stored);

}  // namespace talvor::platform
