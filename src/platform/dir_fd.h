#pragma once

#include "platform/file_io.h"
#include "platform/unique_fd.h"

#include <string>
#include <vector>

namespace talvor::platform {

// Calls relative to an open directory, for code that must prove where each
// name lands: a name is looked up in `dir` alone, so a rename or a link
// elsewhere on the path cannot redirect it. None of them follows a symbolic
// link in the last component. Failures carry the call, the name and the
// system's text, as in file_io.h.

// Whether this system creates symbolic links for anyone. Windows asks a
// privilege of the account, so there unpacking writes a link entry as a file
// holding its target, as archivers do on systems without links.
#ifdef _WIN32
inline constexpr bool kSymbolicLinks = false;
#else
inline constexpr bool kSymbolicLinks = true;
#endif

// Whether a failure says the name is not there / is there already.
bool is_missing(const OsError& error);
bool already_exists(const OsError& error);

// The permission bits this process takes away from what it creates (the
// umask), read without changing it; none on Windows.
unsigned file_creation_mask();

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

// Sets the permission bits of the directory `name` in `dir` (which could not
// be opened without them); nothing on Windows, where access lists govern.
FileResult<void> set_directory_permissions_at(NativeHandle dir, const std::string& name,
                                              unsigned permissions);

// Whether the failure is a refusal by permission bits or access lists (write
// or search access to a directory), which changing them can lift.
bool is_access_denied(const OsError& error);

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // a real directory; a link to one is not
};

// Everything in the open directory `dir` (opened by open_directory_at), but
// "." and "..", in the order the system lists it.
FileResult<std::vector<DirectoryEntry>> list_directory(NativeHandle dir);

}  // namespace talvor::platform
