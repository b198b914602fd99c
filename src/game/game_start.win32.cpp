#include "game/game_start.h"

#include "platform/process.h"

namespace talvor::app {

// Windows runs the game itself; the system says so if it cannot.
std::expected<void, std::string> start_game(const std::filesystem::path& binary,
                                            const std::string& server,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path&, const WineSettings&) {
  return platform::spawn_detached(binary, server, working_dir);
}

// No Wine is involved on Windows, so nothing in the environment concerns it.
WineSettings resolve_wine_settings(const platform::Environment&) {
  return {};
}

}  // namespace talvor::app
