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

// What opening stored bytes found. Opening never shows the user anything: a
// secret store that would have to prompt first counts as Locked.
struct OpenedSecret {
  enum class State {
    NotProtected,  // not a protected blob: the bytes are what was stored
    Opened,        // `plain` holds what was protected
    // The store that keeps its key is locked: an unlock (unlock_secret) may
    // open it.
    Locked,
    // A store is there but gave no answer within the wait, or failed.
    Unanswered,
    // Nothing can open it: no store, no key in it, another key, a damaged blob.
    Unopenable,
  };
  State state = State::Unopenable;
  std::string plain;  // Opened only; the caller wipes it
};
OpenedSecret open_secret(std::string_view stored,
                         std::chrono::milliseconds wait = SECRET_STORE_WAIT);

// The plain bytes of a blob made by protect_secret for this user, or none when
// `stored` is not such a blob or cannot be opened now (open_secret).
std::optional<std::string> unprotect_secret(std::string_view stored,
                                            std::chrono::milliseconds wait = SECRET_STORE_WAIT);

// How long an unlock may wait for the user to answer the store's prompt.
inline constexpr std::chrono::milliseconds SECRET_UNLOCK_WAIT = std::chrono::minutes(2);

// Asks the store to unlock whatever keeps it from opening `stored`, which may
// show the user the store's own prompt. True when `stored` opens afterwards;
// false at once when the user refuses, no prompt can be shown, or nothing
// could open it anyway; false when `wait` ends first.
bool unlock_secret(std::string_view stored, std::chrono::milliseconds wait = SECRET_UNLOCK_WAIT);

#ifdef _WIN32
// The Data Protection API opens without any prompt, or not at all.
inline OpenedSecret open_secret(std::string_view stored, std::chrono::milliseconds wait) {
  if (!is_protected_blob(stored)) return {OpenedSecret::State::NotProtected, {}};
  auto plain = unprotect_secret(stored, wait);
  if (!plain) return {OpenedSecret::State::Unopenable, {}};
  return {OpenedSecret::State::Opened, std::move(*plain)};
}
inline bool unlock_secret(std::string_view stored, std::chrono::milliseconds wait) {
  return open_secret(stored, wait).state == OpenedSecret::State::Opened;
}
#endif

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store, so a secret does not linger in freed memory.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace talvor::platform
