#include "app/maintenance.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

namespace talvor::app {

std::uint64_t disk_usage(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::set<std::pair<dev_t, ino_t>> linked;
  std::uint64_t total = 0;
  auto count = [&](const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode) && info.st_nlink > 1 &&
        !linked.emplace(info.st_dev, info.st_ino).second) {
      return;
    }
    // st_blocks is in units of 512 bytes, whatever the file system's block.
    total += static_cast<std::uint64_t>(info.st_blocks) * 512;
  };
  count(path);
  struct stat top {};
  // A link is counted as itself; what it points to is not removed with it.
  if (::lstat(path.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return total;
  std::error_code ec;
  // Below the top the iterator never follows a link to a directory.
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    count(it->path());
  }
  return total;
}

}  // namespace talvor::app
