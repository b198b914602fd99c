#include "platform/data_dir.h"

#include <optional>

namespace talvor::platform {

namespace {

// An environment value names a base folder only when it is set, non-empty and
// absolute; a relative value would make the data directory depend on
// wherever the launcher happened to be started.
std::optional<std::filesystem::path> absolute_env_path(const Environment& env,
                                                       std::string_view name) {
  const auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return std::nullopt;
  std::filesystem::path path(found->second);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_folder(const Environment& env) {
  if (auto xdg = absolute_env_path(env, "XDG_DATA_HOME")) return *xdg;
  if (auto home = absolute_env_path(env, "HOME")) return *home / ".local" / "share";
  return std::unexpected(std::string("unknown path"));
}

}  // namespace talvor::platform
