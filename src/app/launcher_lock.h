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
// notice first. Fails with "cannot lock the data directory: {}".
asio::awaitable<std::expected<runtime::FileLock, std::string>> lock_data_dir(
    const runtime::OpLock& lock, const std::filesystem::path& data_dir);

}  // namespace talvor::app
