#include "app/maintenance.h"

#include <system_error>

namespace talvor::app {

// The sizes of the files: what Explorer shows as "Size", near enough to what
// removing them gives back.
std::uint64_t disk_usage(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  auto count = [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      const auto size = entry.file_size(ec);
      if (!ec) total += size;
    }
  };
  std::error_code ec;
  const fs::directory_entry top(path, ec);
  count(top);
  if (ec || top.is_symlink(ec) || !top.is_directory(ec)) return total;
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    count(*it);
  }
  return total;
}

}  // namespace talvor::app
