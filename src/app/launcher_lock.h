#pragma once

#include "runtime/file_lock.h"
#include "runtime/op_lock.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::app {

// The lock file in the data directory that keeps two launcher processes (two
// windows, a window and the command line) from changing or using the
// installation at once.
inline constexpr std::string_view LAUNCHER_LOCK_FILE = "launcher.lock";

// Taken right after the OpLock by every command that holds the OpLock, and
// kept as long as it: the OpLock orders this process's commands, the file
// lock orders the processes. Waiting for another process tells the OpLock's
// notice first, once.
//
// Strict: a lock file that cannot be created or locked (no permission, a
// read-only file system, a folder in its place, a file system without locks)
// fails with "cannot lock the data directory: {}". For commands that delete
// data, which must never run beside another launcher that may be using it.
asio::awaitable<std::expected<runtime::FileLock, std::string>> lock_data_dir(
    const runtime::OpLock& lock, const std::filesystem::path& data_dir);

// For `update` and `play`: waits for another launcher exactly as above, but
// where the lock file cannot be created or locked at all the command goes on
// under its OpLock alone (the returned lock owns nothing), so that such a
// data directory fails, if it must, with the command's own texts in their
// own order, as a launcher without the lock file would.
asio::awaitable<runtime::FileLock> lock_data_dir_best_effort(const runtime::OpLock& lock,
                                                             const std::filesystem::path& data_dir);

}  // namespace talvor::app
