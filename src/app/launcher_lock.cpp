/*
 * The strict lock does the waiting and words the error; the best-effort one awaits it and swaps
 * any failure for an empty lock.
 */
#include "app/launcher_lock.h"

namespace talvor::app {

asio::awaitable<std::expected<runtime::FileLock, std::string>> lock_data_dir(
    const runtime::OpLock& lock, const std::filesystem::path& data_dir) {
  // GCC 12 may destroy temporaries in a co_await expression twice, so both arguments are named
  // first.
  std::filesystem::path file = data_dir / LAUNCHER_LOCK_FILE;
  std::function<void()> notice = lock.other_process_notice();
  auto held = co_await runtime::lock_file(std::move(file), std::move(notice));
  if (!held) co_return std::unexpected("cannot lock the data directory: " + held.error());
  co_return std::move(*held);
}

asio::awaitable<runtime::FileLock> lock_data_dir_best_effort(
    const runtime::OpLock& lock, const std::filesystem::path& data_dir) {
  auto held = co_await lock_data_dir(lock, data_dir);
  if (!held) co_return runtime::FileLock();
  co_return std::move(*held);
}

}  // namespace talvor::app
