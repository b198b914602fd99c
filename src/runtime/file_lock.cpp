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

namespace {

// Opens and creates `path`, then tries the lock once: the opened file (the
// lock held when `free`), or the OS error text.
struct FirstTry {
  platform::UniqueFd file;
  bool free = false;
};

std::expected<FirstTry, std::string> open_and_try(const std::filesystem::path& path) {
  if (const int code = g_fault_open.load(); code != 0) return fault_text(code);
  auto opened = platform::open_file(path, platform::OpenFor::Lock, 0600);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  if (const int code = g_fault_lock.load(); code != 0) return fault_text(code);
  auto locked = platform::lock_exclusive(opened->get(), false);
  if (!locked) return std::unexpected(std::move(locked.error().text));
  return FirstTry{std::move(*opened), *locked};
}

}  // namespace

asio::awaitable<std::expected<FileLock, std::string>> lock_file(std::filesystem::path path,
                                                                std::function<void()> on_wait) {
  auto first = open_and_try(path);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const platform::NativeHandle file = first->file.get();
  FileLock held(std::move(first->file));
  if (!first->free) {
    if (on_wait) on_wait();
    // The wait can be long (another launcher's whole update); it sits on the
    // blocking pool, where a thread may block, and the caller is suspended.
    auto job = [file] { return platform::lock_exclusive(file, true); };
    auto locked = co_await run_blocking(std::move(job));
    if (!locked) co_return std::unexpected(std::move(locked.error().text));
  }
  co_return std::move(held);
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(
    const std::filesystem::path& path) {
  auto first = open_and_try(path);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->free) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(first->file)));
}

}  // namespace talvor::runtime
