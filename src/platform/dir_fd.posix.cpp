/*
 * Works on names relative to an open directory descriptor, so a relative name is looked up there
 * whatever the process's current folder is. A failed call returns through errno_failure, which
 * keeps the errno value in OsError::code, and the three predicates test that number. Descriptors
 * handed out belong to a UniqueFd and are closed on exec.
 */
#include "platform/dir_fd.h"

#include "platform/errno_failure.posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvor::platform {
namespace {}  // namespace

bool is_missing(const OsError& error) {
  return error.code == ENOENT;
}

bool already_exists(const OsError& error) {
  return error.code == EEXIST;
}

// The copy shares its read position with the original, which is why list_directory opens "."
// afresh instead of using this.
FileResult<UniqueFd> duplicate(NativeHandle dir) {
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno_failure("duplicate");
  return UniqueFd(fd);
}

FileResult<UniqueFd> open_directory_at(NativeHandle dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure("open", name);
  return UniqueFd(fd);
}

// The umask still applies: 0777 under a umask of 022 gives 0755.
FileResult<void> make_directory_at(NativeHandle dir, const std::string& name,
                                   unsigned permissions) {
  if (::mkdirat(dir, name.c_str(), static_cast<mode_t>(permissions)) != 0)
    return errno_failure("create", name);
  return {};
}

// A missing name is an error here, not false; is_missing tells that case apart.
FileResult<bool> is_symlink_at(NativeHandle dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno_failure("stat", name);
  return S_ISLNK(st.st_mode);
}

FileResult<void> remove_file_at(NativeHandle dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return errno_failure("remove", name);
  return {};
}

// AT_REMOVEDIR makes unlinkat act as rmdir, so a directory that still has entries is refused.
FileResult<void> remove_directory_at(NativeHandle dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return errno_failure("remove", name);
  return {};
}

// The target is stored as given, without a check that it exists; an error names the link.
FileResult<void> make_symlink_at(const std::string& target, NativeHandle dir,
                                 const std::string& name) {
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) return errno_failure("link", name);
  return {};
}

FileResult<UniqueFd> create_file_at(NativeHandle dir, const std::string& name,
                                    unsigned permissions) {
  // O_EXCL refuses any existing name, even a dangling link, with the EEXIST that already_exists
  // recognises.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(permissions));
  if (fd < 0) return errno_failure("create", name);
  return UniqueFd(fd);
}

FileResult<void> set_permissions(NativeHandle file, unsigned permissions) {
  if (::fchmod(file, static_cast<mode_t>(permissions)) != 0) return errno_failure("chmod");
  return {};
}

bool is_access_denied(const OsError& error) {
  return error.code == EACCES;
}

FileResult<std::vector<DirectoryEntry>> list_directory(NativeHandle dir) {
  // fdopendir takes over the descriptor it is given, so it gets its own,
  // reading from the start.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_failure("open");
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // The error is built before close, which could overwrite errno.
    const auto error = errno_failure("open");
    ::close(fd);
    return error;
  }
  // Closes the stream, and the descriptor with it, on every way out, including a throw from
  // push_back.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells them apart.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      if (errno != 0) return errno_failure("read");
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_directory = e->d_type == DT_DIR;
    // Some file systems give no type, so the entry is looked up. A link is not followed and counts
    // as no directory; if the lookup fails, the entry is still listed, as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        is_directory = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_directory});
  }
  return entries;
}

}  // namespace talvor::platform
