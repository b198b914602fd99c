#include "platform/data_dir.h"

#include <cstdlib>
#include <optional>

namespace talvor::platform {

namespace {

// An environment value names a base folder only when it is set, non-empty and
// absolute; a relative value would make the data directory depend on
// wherever the launcher happened to be started.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return *xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::unexpected(std::string("unknown path"));
}

}  // namespace talvor::platform
