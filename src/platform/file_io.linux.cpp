// Writing back a whole file system, which POSIX offers only as sync(2) for
// every file system at once.

#include "platform/file_io.h"

#include "platform/errno_failure.posix.h"

#include <unistd.h>

#include <utility>

namespace talvor::platform {

FileResult<void> sync_file_system(const std::filesystem::path& path) {
  auto opened = open_file(path, OpenFor::Directory);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (::syncfs(opened->get()) != 0) return errno_failure("sync", path);
  return {};
}

}  // namespace talvor::platform
