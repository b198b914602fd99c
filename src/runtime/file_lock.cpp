#include "runtime/file_lock.h"

#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace talvor::runtime {

namespace {

std::string os_error(int err) {
  return std::system_category().message(err);
}

// 0 or the errno of the failed flock.
int flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void FileLock::reset() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

asio::awaitable<std::expected<FileLock, std::string>> lock_file(std::filesystem::path path,
                                                                std::function<void()> on_wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return std::unexpected(os_error(errno));
  FileLock held(fd);

  int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    if (on_wait) on_wait();
    // The wait can be long (another launcher's whole update); it sits on the
    // blocking pool, where a thread may block, and the caller is suspended.
    auto job = [fd] { return flock_retrying(fd, LOCK_EX); };
    err = co_await run_blocking(std::move(job));
  }
  if (err != 0) co_return std::unexpected(os_error(err));
  co_return std::move(held);
}

}  // namespace talvor::runtime
