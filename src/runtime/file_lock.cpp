#include "runtime/file_lock.h"

#include "platform/file_io.h"
#include "runtime/runtime.h"

#include <atomic>

namespace talvor::runtime {
namespace {

// The failures a test asked for, by step; 0 for none.
std::atomic<int> g_fault_open{0};
std::atomic<int> g_fault_lock{0};

std::unexpected<std::string> fault_text(int code) {
  return std::unexpected(platform::os_text(code));
}

}  // namespace

namespace faults {

void fail_lock_files(LockStep step, int code) {
  (step == LockStep::Open ? g_fault_open : g_fault_lock).store(code);
}

}  // namespace faults

asio::awaitable<std::expected<FileLock, std::string>> lock_file(std::filesystem::path path,
                                                                std::function<void()> on_wait) {
  if (const int code = g_fault_open.load(); code != 0) co_return fault_text(code);
  auto opened = platform::open_file(path, platform::OpenFor::Lock, 0600);
  if (!opened) co_return std::unexpected(std::move(opened.error().text));
  const platform::NativeHandle file = opened->get();
  FileLock held(std::move(*opened));
  if (const int code = g_fault_lock.load(); code != 0) co_return fault_text(code);

  auto locked = platform::lock_exclusive(file, false);
  if (locked && !*locked) {
    if (on_wait) on_wait();
    // The wait can be long (another launcher's whole update); it sits on the
    // blocking pool, where a thread may block, and the caller is suspended.
    auto job = [file] { return platform::lock_exclusive(file, true); };
    locked = co_await run_blocking(std::move(job));
  }
  if (!locked) co_return std::unexpected(std::move(locked.error().text));
  co_return std::move(held);
}

}  // namespace talvor::runtime
