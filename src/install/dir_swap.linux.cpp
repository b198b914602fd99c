#include "install/dir_swap.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace talvor::install {

std::error_code exchange_directories(const std::filesystem::path& a,
                                     const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());

  // A file system without atomic exchange: two renames, `b` briefly absent.
  const std::filesystem::path parked = parked_path(b);
  std::error_code ec;
  std::filesystem::remove_all(parked, ec);
  std::filesystem::rename(b, parked, ec);
  if (ec) return ec;
  std::filesystem::rename(a, b, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::rename(parked, b, ignored);
    return ec;
  }
  // The new copy's move reaches the disk before the parked one leaves its
  // name: a power cut could otherwise keep the last rename and lose this
  // one, leaving neither copy under a name a repair looks for.
  if (auto synced = platform::sync_directory(b.parent_path()); !synced)
    return std::error_code(synced.error().code, std::generic_category());
  std::filesystem::rename(parked, a, ec);
  return ec;
}

}  // namespace talvor::install
