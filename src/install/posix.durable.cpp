#include "install/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace talvor::install {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

template <class F>
std::error_code with_directory(const std::filesystem::path& dir, F&& f) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (f(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return last_error();
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  return with_directory(dir, [](int fd) { return ::fsync(fd); });
}

std::error_code sync_file_system(const std::filesystem::path& path) {
  return with_directory(path, [](int fd) { return ::syncfs(fd); });
}

}  // namespace talvor::install
