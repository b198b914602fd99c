#pragma once

#include "app/context.h"
#include "runtime/op_lock.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::app {

// Strips characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view text);

// The set_invite_key command: trim, refuse empty, then, holding the OpLock and
// the data directory's lock, store it protected. The keyring exchange (which
// may wait for an unlock prompt) runs on the blocking pool, never on the
// caller's thread.
asio::awaitable<std::expected<void, std::string>> set_invite_key(const Context& context,
                                                                 runtime::OpLock& lock,
                                                                 std::string key);
// The same steps without the locks, on the calling thread.
std::expected<void, std::string> set_invite_key(const Context& context, std::string_view key);
// Stores into the given data directory (the command resolves it first).
std::expected<void, std::string> store_invite_key(const std::filesystem::path& data_dir,
                                                  std::string_view trimmed_key);

// none when missing, unreadable, not UTF-8 or blank. Opening a sealed key asks
// the keyring, which may show an unlock prompt.
std::optional<std::string> read_invite_key(const std::filesystem::path& data_dir);

// Whether a key is stored, without asking the keyring: a sealed key counts
// even while the keyring is locked (opening it waits for a command that needs
// the key), a plain one when it is UTF-8 and not blank.
bool has_invite_key(const std::filesystem::path& data_dir);

}  // namespace talvor::app
