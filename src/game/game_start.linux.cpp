#include "game/game_start.h"

#include "game/executable_format.h"
#include "platform/process.h"

#include <cstdio>

namespace talvor::app {

std::expected<void, std::string> start_game(const std::filesystem::path& binary,
                                            const std::string& server,
                                            const std::filesystem::path& working_dir,
                                            const std::filesystem::path& data_dir,
                                            const WineSettings& wine) {
  // The gate serves the Windows build; here it runs through Wine.
  const ExecutableKind kind = executable_kind(binary);
  const std::string name = binary.filename().string();
  switch (kind.format) {
    case ExecutableFormat::Windows64:
      return start_under_wine(binary, server, working_dir, data_dir, wine);
    case ExecutableFormat::Windows32:
      return std::unexpected(name +
                             " is a 32-bit Windows program; it needs a 32-bit Wine, which this "
                             "launcher does not set up");
    case ExecutableFormat::WindowsOther: {
      char machine[8];
      std::snprintf(machine, sizeof machine, "0x%04x", kind.machine);
      return std::unexpected(name + " is a Windows program for another processor (machine type " +
                             machine + ")");
    }
    case ExecutableFormat::NotWindows:
      break;
  }
  return platform::spawn_detached(binary, server, working_dir);
}

}  // namespace talvor::app
