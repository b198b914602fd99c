#pragma once

#include "platform/environment.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvor::app {

// Wine's output, started afresh at each start of a Windows game; the log of
// the start before is kept beside it under the second name.
inline constexpr std::string_view WINE_LOG_NAME = "wine.log";
inline constexpr std::string_view WINE_PREVIOUS_LOG_NAME = "wine.log.1";

// How Windows games start, as the launcher's environment chose at start-up.
struct WineSettings {
  std::optional<std::string> runner;  // TALVOR_WINE, when set and not empty
  std::optional<std::string> prefix;  // TALVOR_WINEPREFIX, when set and not empty
  std::string search_path;            // PATH, or the system's default when unset
  bool debug_chosen = false;          // WINEDEBUG is set, whatever its value
  bool utf8_locale = false;           // the launcher's character type is UTF-8
  bool locale_from_lc_all = false;    // LC_ALL (set, not empty) names that locale
};

WineSettings resolve_wine_settings(const platform::Environment& env);

// The program that runs Windows executables: TALVOR_WINE when set, else
// `wine` on PATH. The error is the whole reason, ready to follow "failed to
// start the game: ".
std::expected<std::filesystem::path, std::string> find_wine_runner(
    const std::filesystem::path& binary, const WineSettings& settings);

// The launcher's own prefix: TALVOR_WINEPREFIX when set, else
// {data_dir}/wine; always absolute.
std::filesystem::path wine_prefix(const std::filesystem::path& data_dir,
                                  const WineSettings& settings);

// What Wine gets on top of the launcher's environment for `prefix`.
std::vector<std::pair<std::string, std::string>> wine_environment(
    const std::filesystem::path& prefix, const WineSettings& settings);

// Starts the Windows program `binary` through Wine with `server` as its only
// argument, in `working_dir`, creating the prefix first when it does not exist
// yet. The error is the text after "failed to start the game: ".
std::expected<void, std::string> start_under_wine(const std::filesystem::path& binary,
                                                  const std::string& server,
                                                  const std::filesystem::path& working_dir,
                                                  const std::filesystem::path& data_dir,
                                                  const WineSettings& settings);

}  // namespace talvor::app
