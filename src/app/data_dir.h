#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvor::app {

inline constexpr std::string_view APP_IDENTIFIER = "com.kestrelworks.talvor-launcher";

// The launcher data directory, created with its parents. Fails with
// "unknown path" or the OS error text of the creation.
std::expected<std::filesystem::path, std::string> data_dir();

}  // namespace talvor::app
