#include "install/dir_swap.h"

#include <windows.h>

namespace talvor::install {
namespace {

std::error_code move_written_through(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

// Windows cannot exchange two directories in one step, nor rename one over
// another: two renames, `b` briefly absent and parked beside itself. The
// install recovers a parked directory a cut-short swap leaves behind.
std::error_code exchange_directories(const std::filesystem::path& a,
                                     const std::filesystem::path& b) {
  const std::filesystem::path parked = parked_path(b);
  std::error_code ec;
  std::filesystem::remove_all(parked, ec);
  if (ec) return ec;
  if ((ec = move_written_through(b, parked))) return ec;
  if ((ec = move_written_through(a, b))) {
    move_written_through(parked, b);
    return ec;
  }
  return move_written_through(parked, a);
}

}  // namespace talvor::install
