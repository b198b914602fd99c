#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace talvor::install {

// Forcing what was written to stable storage, so that a power cut right after
// an update cannot leave current.json naming files that never reached the disk.

// Opens `path` like std::fopen, whatever characters its name holds.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// The buffered and written bytes of an open file.
std::error_code flush_to_disk(std::FILE* file);

// Renames `from` over `to` in one step: readers see the old file or the new
// one, never none. With sync_directory of their folder, on stable storage.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The entries of a directory (names created, renamed or removed in it).
std::error_code sync_directory(const std::filesystem::path& dir);

// Everything written on the file system that holds `path`: one call for a
// whole unpacked tree costs far less than a flush per file.
std::error_code sync_file_system(const std::filesystem::path& path);

}  // namespace talvor::install
