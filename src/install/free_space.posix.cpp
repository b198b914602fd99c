#include "install/free_space.h"

#include <sys/statvfs.h>

namespace talvor::install {

FreeSpace query_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return {};
  FreeSpace space;
  // A file system with no blocks at all has no size to tell, not a full disk.
  if (info.f_blocks != 0)
    space.bytes =
        static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  if (info.f_files != 0) space.inodes = static_cast<std::uint64_t>(info.f_favail);
  return space;
}

}  // namespace talvor::install
