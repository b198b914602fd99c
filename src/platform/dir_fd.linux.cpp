// The directory calls that need Linux's /proc: the file creation mask read
// without changing it, and a mode set on a directory opened without
// following a link.

#include "platform/dir_fd.h"

#include "platform/errno_failure.posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace talvor::platform {
// Read from /proc rather than with umask(2), which would change the mask for
// every thread while it is being read.
unsigned file_creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

FileResult<void> set_directory_permissions_at(NativeHandle dir, const std::string& name,
                                              unsigned permissions) {
  // Opened without following a link and without needing any access to the
  // directory itself, so the mode changes on exactly what is there.
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure("chmod", name);
  const UniqueFd held(fd);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), static_cast<mode_t>(permissions)) != 0)
    return errno_failure("chmod", name);
  return {};
}

}  // namespace talvor::platform
