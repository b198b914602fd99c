#include "install/remove_tree.h"

namespace talvor::install {

namespace fs = std::filesystem;

std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec != std::errc::permission_denied) return ec;
  std::error_code walk;
  if (fs::is_directory(fs::symlink_status(path, walk)))
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, walk);
  for (auto it = fs::recursive_directory_iterator(path, walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  ec.clear();
  fs::remove_all(path, ec);
  return ec;
}

}  // namespace talvor::install
