#pragma once

#include "build_info.h"
#include "platform/environment.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvor::app {

inline constexpr std::string_view APP_IDENTIFIER = build_info::app_id;

// Where the launcher data directory lives by `env`, without touching the
// disk. Fails with "unknown path".
std::expected<std::filesystem::path, std::string> data_dir_location(
    const platform::Environment& env);

// The data directory at `location`, created with its parents. Fails with the
// location's own error or the OS error text of the creation.
std::expected<std::filesystem::path, std::string> create_data_dir(
    const std::expected<std::filesystem::path, std::string>& location);

}  // namespace talvor::app
