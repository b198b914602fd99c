#pragma once

#include "app/context.h"
#include "platform/file_io.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::app {

// The longest key set_invite_key stores, in UTF-8 bytes after trimming: its
// stored form, sealed or plain, stays within what read_invite_key reads back
// (the seal adds a few dozen bytes).
inline constexpr std::size_t MAX_INVITE_KEY_BYTES = platform::SMALL_FILE_LIMIT - 1024;

// The refusal of a key longer than that.
std::string invite_key_too_long();

// Strips characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view text);

// The set_invite_key command: trim, refuse empty, store protected. It runs on
// the blocking pool, since the keyring exchange may wait for an unlock prompt,
// and takes no lock: the file is replaced in one rename, so an update that
// reads the key at the same time, or another launcher saving one, sees the old
// key or the new one whole.
asio::awaitable<std::expected<void, std::string>> set_invite_key(const Context& context,
                                                                 std::string key);
// The same steps on the calling thread.
std::expected<void, std::string> set_invite_key(const Context& context, std::string_view key);
// Stores into the given data directory (the command resolves it first).
std::expected<void, std::string> store_invite_key(const std::filesystem::path& data_dir,
                                                  std::string_view trimmed_key);

// The key, or none when the file is missing, unreadable, not UTF-8 or blank,
// or sealed and cannot be opened now. Never shows the user a prompt: a sealed
// key whose keyring is locked reads as none (unlock_invite_key first).
std::optional<std::string> read_invite_key(const std::filesystem::path& data_dir);

// Whether a key is stored: one that read_invite_key finds, or a sealed one
// whose keyring is there but locked (or not answering), which an unlock may
// open. A sealed key that nothing can open is not stored. Never prompts.
bool has_invite_key(const std::filesystem::path& data_dir);

// When the stored key is sealed and its keyring locked, asks the keyring to
// unlock, which may show the user its prompt and waits for the answer (up to
// platform::SECRET_UNLOCK_WAIT). Returns at once when there is nothing to
// unlock, or when the keyring refuses or cannot ask. Meant to run before a
// command that needs the key takes any lock.
void unlock_invite_key(const std::filesystem::path& data_dir);

// Whether the key file holds a sealed key (read from disk, no keyring asked):
// only such a key may need unlock_invite_key.
bool invite_key_is_sealed(const std::filesystem::path& data_dir);

}  // namespace talvor::app
