#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::app {

// Strips characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view text);

// The set_invite_key command: trim, refuse empty, store protected.
std::expected<void, std::string> set_invite_key(std::string_view key);
// Stores into the given data directory (the command resolves it first).
std::expected<void, std::string> store_invite_key(const std::filesystem::path& data_dir,
                                                  std::string_view trimmed_key);

// none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_invite_key(const std::filesystem::path& data_dir);

}  // namespace talvor::app
