#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace talvor::install {

// Forcing what was written to stable storage, so that a power cut right after
// an update cannot leave current.json naming files that never reached the disk.

// The buffered and written bytes of an open file.
std::error_code flush_to_disk(std::FILE* file);

// The entries of a directory (names created, renamed or removed in it).
std::error_code sync_directory(const std::filesystem::path& dir);

// Everything written on the file system that holds `path`: one call for a
// whole unpacked tree costs far less than a flush per file.
std::error_code sync_file_system(const std::filesystem::path& path);

}  // namespace talvor::install
