#pragma once

#include "platform/file_io.h"
#include "platform/unique_fd.h"

#include <string>

namespace talvor::platform {

// Calls relative to an open directory, for code that must prove where each
// name lands: a name is looked up in `dir` alone, so a rename or a link
// elsewhere on the path cannot redirect it. None of them follows a symbolic
// link in the last component. Failures carry the call, the name and the
// system's text, as in file_io.h. POSIX only.

// A second descriptor for the same open directory, closed on exec.
FileResult<UniqueFd> duplicate(NativeHandle dir);

// Opens the directory `name` in `dir`; a symbolic link there is an error.
FileResult<UniqueFd> open_directory_at(NativeHandle dir, const std::string& name);

// Creates the directory `name` in `dir` with `permissions` (less the umask).
FileResult<void> make_directory_at(NativeHandle dir, const std::string& name, unsigned permissions);

// Whether `name` in `dir` is a symbolic link itself.
FileResult<bool> is_symlink_at(NativeHandle dir, const std::string& name);

// Removes the file or link `name` in `dir`; a directory is an error.
FileResult<void> remove_file_at(NativeHandle dir, const std::string& name);

// Removes the empty directory `name` in `dir`.
FileResult<void> remove_directory_at(NativeHandle dir, const std::string& name);

// Creates the symbolic link `name` in `dir`, leading to `target`.
FileResult<void> make_symlink_at(const std::string& target, NativeHandle dir,
                                 const std::string& name);

// Creates the file `name` in `dir` for writing, with `permissions` (less the
// umask); anything already there, a link included, is an error.
FileResult<UniqueFd> create_file_at(NativeHandle dir, const std::string& name,
                                    unsigned permissions);

// Sets the permission bits of an open file or directory.
FileResult<void> set_permissions(NativeHandle file, unsigned permissions);

}  // namespace talvor::platform
