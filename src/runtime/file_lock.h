#pragma once

#include "platform/unique_fd.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace talvor::runtime {

// An exclusive advisory lock (flock) on one file, shared with every other
// process that locks the same file. It is held for as long as the value
// lives; the descriptor is close-on-exec, so a program started meanwhile (the
// game) never inherits it and never keeps it held.
class FileLock {
 public:
  FileLock() = default;

  bool owns() const { return file_.valid(); }
  // Closing the last descriptor of the open file releases the lock.
  void reset() { file_.reset(); }

 private:
  friend asio::awaitable<std::expected<FileLock, std::string>> lock_file(std::filesystem::path,
                                                                         std::function<void()>);
  friend std::expected<std::optional<FileLock>, std::string> try_lock_file(
      const std::filesystem::path&);
  explicit FileLock(platform::UniqueFd file) : file_(std::move(file)) {}
  platform::UniqueFd file_;
};

// Locks `path`, creating it (mode 0600) when missing. When another process
// holds the lock, `on_wait` runs once and the caller waits on the blocking
// pool until the lock is free: no worker thread and no UI thread is held.
// Fails with the OS error text when the file cannot be opened or locked.
asio::awaitable<std::expected<FileLock, std::string>> lock_file(std::filesystem::path path,
                                                                std::function<void()> on_wait);

// Locks `path` as lock_file does, without waiting: no value when another
// process holds the lock.
std::expected<std::optional<FileLock>, std::string> try_lock_file(
    const std::filesystem::path& path);

namespace faults {

// The step of lock_file that a test makes fail.
enum class LockStep { Open, Lock };

// Makes every following lock_file fail at `step` with the system's error
// `code`, as a folder the user may not write (EACCES at the open) or a file
// system without locks (ENOLCK at the lock) does where a test cannot arrange
// it for real (as root, say). Code 0 restores the real calls.
void fail_lock_files(LockStep step, int code);

}  // namespace faults

}  // namespace talvor::runtime
