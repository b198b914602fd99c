#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvor::app {

// The invite key for set-invite-key, read from standard input.
std::expected<std::string, std::string> read_invite_key_input();

// The dispatcher's arguments for set_invite_key: {"key": key}.
std::string key_arguments(std::string_view key);

// Scrubs a copy of the key before its memory goes back to the allocator.
void scrub(std::string& secret);

}  // namespace talvor::app
