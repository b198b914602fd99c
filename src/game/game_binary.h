#pragma once

#include "game/wine_launch.h"

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::app {

// The game's executable in an installed version's folder.
std::expected<std::filesystem::path, std::string> locate_game_binary(
    const std::filesystem::path& dir);
// Locates the game under `install_path` and starts it from its own folder as
// start_game does: on Linux a 64-bit Windows build through Wine, with its
// prefix and log under `data_dir`; anything else, and every game on Windows,
// directly.
std::expected<void, std::string> launch_game(const std::filesystem::path& install_path,
                                             const std::string& server,
                                             const std::filesystem::path& data_dir,
                                             const WineSettings& wine);

}  // namespace talvor::app
