#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace talvor::app {

// Wine's output, replaced at each start of a Windows game.
inline constexpr std::string_view WINE_LOG_NAME = "wine.log";

// The program that runs Windows executables: TALVOR_WINE when set, else
// `wine` on PATH. The error is the whole reason, ready to follow "failed to
// start the game: ".
std::expected<std::filesystem::path, std::string> find_wine_runner(
    const std::filesystem::path& binary);

// The launcher's own prefix: TALVOR_WINEPREFIX when set, else
// {data_dir}/wine; always absolute.
std::filesystem::path wine_prefix(const std::filesystem::path& data_dir);

// What Wine gets on top of the launcher's environment for `prefix`.
std::vector<std::pair<std::string, std::string>> wine_environment(
    const std::filesystem::path& prefix);

// Starts the Windows program `binary` through Wine with `server` as its only
// argument, in `working_dir`, creating the prefix first when it does not exist
// yet. The error is the text after "failed to start the game: ".
std::expected<void, std::string> start_under_wine(const std::filesystem::path& binary,
                                                  const std::string& server,
                                                  const std::filesystem::path& working_dir,
                                                  const std::filesystem::path& data_dir);

}  // namespace talvor::app
