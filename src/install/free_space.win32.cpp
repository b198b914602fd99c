#include "install/free_space.h"

#include <windows.h>

namespace talvor::install {

// Windows volumes have no fixed number of files: only bytes are told.
FreeSpace query_free_space(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, &total, nullptr)) return {};
  FreeSpace space;
  if (total.QuadPart != 0) space.bytes = available.QuadPart;
  return space;
}

}  // namespace talvor::install
