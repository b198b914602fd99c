#include "install/durable.h"

#include <io.h>
#include <windows.h>

#include <memory>

namespace talvor::install {
namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

std::error_code flush_file(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (!::FlushFileBuffers(file)) ec = last_error();
  ::CloseHandle(file);
  return ec;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

std::error_code flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return std::error_code(errno, std::generic_category());
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !::FlushFileBuffers(handle)) return last_error();
  return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return last_error();
}

// Windows offers no flush of a folder's entries to an ordinary user; every
// rename the launcher makes is written through (MOVEFILE_WRITE_THROUGH) and
// is on disk when it returns.
std::error_code sync_directory(const std::filesystem::path&) {
  return {};
}

// Flushing a whole volume needs administrator rights on Windows, so every
// file of the tree is flushed by itself.
std::error_code sync_file_system(const std::filesystem::path& path) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !ec) ec = flush_file(it->path());
  }
  return ec;
}

}  // namespace talvor::install
