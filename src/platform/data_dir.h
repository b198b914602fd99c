#pragma once

#include "platform/environment.h"

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::platform {

// The per-user roaming application-data folder: on Linux $XDG_DATA_HOME,
// else $HOME/.local/share, as `env` gives them; on Windows the known folder
// RoamingAppData. Fails with "unknown path" when there is none.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder(const Environment& env);

}  // namespace talvor::platform
