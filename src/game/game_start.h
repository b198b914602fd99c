#pragma once

#include "game/wine_launch.h"

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::app {

// Starts the located game `binary` with `server` as its one argument in
// `working_dir`, detached from the launcher, as this system runs it: on
// Linux a 64-bit Windows build through Wine (prefix and log under
// `data_dir`), anything else directly. The error is the text after
// "failed to start the game: ".
std::expected<void, std::string> start_game(const std::filesystem::path& binary,
                                            const std::string& server,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path& data_dir,
                                            const WineSettings& wine);

}  // namespace talvor::app
