#include "app/data_dir.h"

#include "platform/data_dir.h"
#include "platform/file_io.h"

#include <system_error>

namespace talvor::app {

std::expected<std::filesystem::path, std::string> data_dir_location(
    const platform::Environment& env) {
  auto base = platform::roaming_app_data_folder(env);
  if (!base) return std::unexpected(base.error());
  return *base / APP_IDENTIFIER;
}

std::expected<std::filesystem::path, std::string> create_data_dir(
    const std::expected<std::filesystem::path, std::string>& location) {
  if (!location) return std::unexpected(location.error());
  const std::filesystem::path& dir = *location;

  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  // The directory holds the invite key, so it is private to the user from the
  // moment it exists. An existing directory keeps whatever mode it has.
  if (auto created = platform::create_private_directory(dir); !created)
    return std::unexpected(std::move(created.error().text));
  return dir;
}

}  // namespace talvor::app
