#pragma once

#include <filesystem>
#include <system_error>

namespace talvor::install {

// Deletes `path` and everything below it; a symbolic link (or junction) is
// removed, not followed. Directories without write or search permission
// (folders unpacked read-only from an archive made on Windows, say) are made
// accessible and the deletion goes on. A tree of any depth is removed with a
// bounded number of open files, and every name is looked up in a directory
// already open, never through a path. Nothing to delete is a success.
// Returns the first failure (with the system's number and text), none on
// success.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace talvor::install
