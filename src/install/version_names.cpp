/*
 * Recognises the launcher's own entries by taking a fixed prefix and suffix off a name and
 * requiring the rest to be a valid version tag. The same test backs the versions/ classification,
 * the archive listing and the guard on putting a parked copy back.
 */
#include "install/version_names.h"

#include "gate/version_tag.h"
#include "install/dir_swap.h"
#include "platform/file_io.h"

#include <algorithm>
#include <system_error>

namespace talvor::install {
namespace {

constexpr std::string_view kStagingPrefix = ".";
constexpr std::string_view kStagingSuffix = ".staging";
constexpr std::string_view kArchivePrefix = "Talvor-";
constexpr std::string_view kArchiveSuffix = ".zip";

bool is_tag(std::string_view text) {
  return !text.empty() && gate::check_version_tag(text).has_value();
}

// The part of `name` between `prefix` and `suffix`, or empty.
std::string_view between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The strict length check keeps prefix and suffix from overlapping: ".staging" (8) matches both
  // "." and ".staging" (9 together), and the subtraction below would wrap.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return {};
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

}  // namespace

VersionsName classify_versions_name(std::string_view name) {
  if (is_tag(name)) return {VersionsEntry::Version, std::string(name)};
  if (const auto tag = between(name, kStagingPrefix, kStagingSuffix); is_tag(tag))
    return {VersionsEntry::Staging, std::string(tag)};
  if (const auto tag = between(name, "", kParkedSuffix); is_tag(tag))
    return {VersionsEntry::Parked, std::string(tag)};
  return {};
}

// `version` is not checked here; only a valid tag gives a name that classify_versions_name reports
// as Staging.
std::filesystem::path staging_path(const std::filesystem::path& versions,
                                   std::string_view version) {
  std::string name(kStagingPrefix);
  name.append(version);
  name.append(kStagingSuffix);
  return versions / name;
}

bool is_archive_name(std::string_view name) {
  return is_tag(between(name, kArchivePrefix, kArchiveSuffix));
}

std::vector<std::string> archives_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened yields an empty list; an error midway keeps the names found so
  // far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = platform::utf8_of(it->path().filename());
    std::error_code type;
    if (is_archive_name(name) && it->symlink_status(type).type() == fs::file_type::regular)
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_real_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

bool restore_parked_version(const std::filesystem::path& data_dir, const CurrentInstall& record) {
  namespace fs = std::filesystem;
  if (!is_tag(record.version)) return false;
  const fs::path home = version_dir(data_dir, record.version);
  if (platform::path_from_utf8(record.install_path) != home) return false;
  std::error_code ec;
  // Only a definite not_found goes on: a dangling link or a failed status query also stops here,
  // so the rename never targets an existing entry.
  if (fs::symlink_status(home, ec).type() != fs::file_type::not_found) return false;
  const fs::path parked = parked_path(home);
  if (!is_real_directory(parked)) return false;
  // Success clears the not-found error `ec` may still hold.
  fs::rename(parked, home, ec);
  return !ec;
}

}  // namespace talvor::install
