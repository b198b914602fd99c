#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::platform {

// The per-user roaming application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share. Fails with "unknown path" when neither is usable.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

}  // namespace talvor::platform
