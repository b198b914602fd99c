#pragma once

#include <filesystem>
#include <system_error>

namespace talvor::install {

// Deletes `path` and everything below it; a symbolic link is removed, not
// followed. Directories without write permission (folders unpacked read-only
// from an archive made on Windows, say) are made writable and the deletion is
// tried once more.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace talvor::install
