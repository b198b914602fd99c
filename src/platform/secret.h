#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::platform {

// How long one exchange with the user's secret store may take (including an
// unlock prompt) before it counts as unreachable.
inline constexpr std::chrono::milliseconds SECRET_STORE_WAIT = std::chrono::seconds(15);

// Protects `plain` for the current user. The result is what goes into the
// file. Only when no Secret Service exists at all (no session bus, or nobody
// serves secrets on it) is the result `plain` itself, with
// `needs_private_file` telling the caller to rely on file permissions. A
// keyring that is there but locked, that does not answer within `wait`, or
// whose unlock prompt is dismissed is an error: the secret is never written
// in the clear behind the back of a keyring the user has.
struct ProtectedSecret {
  std::string bytes;
  bool needs_private_file = false;
};
std::expected<ProtectedSecret, std::string> protect_secret(
    std::string_view plain, std::chrono::milliseconds wait = SECRET_STORE_WAIT);

// Whether `stored` has the form protect_secret gives a protected blob. Such
// bytes are never valid UTF-8, so they cannot be mistaken for a plain key.
bool is_protected_blob(std::string_view stored);

// Whether `stored` is a protected blob long enough to hold a secret, judged
// without asking the Secret Service (which may be locked).
bool could_be_sealed_secret(std::string_view stored);

// The plain bytes of a blob made by protect_secret for this user, or none when
// `stored` is not such a blob (or can no longer be opened).
std::optional<std::string> unprotect_secret(std::string_view stored,
                                            std::chrono::milliseconds wait = SECRET_STORE_WAIT);

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store, so a secret does not linger in freed memory.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace talvor::platform
