#include "platform/file_io.h"
#include "platform/errno_failure.posix.h"
#include "platform/file_io_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace talvor::platform {

namespace {

OsError error_of(std::string operation, const std::filesystem::path& path, int code) {
  return OsError{std::move(operation), path, code, os_text(code)};
}

// For a failure whose code is chosen by the caller rather than left in errno.
std::unexpected<OsError> failed_with(int code, const char* operation,
                                     const std::filesystem::path& path) {
  return std::unexpected(error_of(operation, path, code));
}

int open_flags(OpenFor how) {
  switch (how) {
    case OpenFor::Read:
      return O_RDONLY;
    case OpenFor::ReadWithoutWaiting:
      return O_RDONLY | O_NONBLOCK | O_NOCTTY;
    case OpenFor::Directory:
      return O_RDONLY | O_DIRECTORY;
    case OpenFor::Replace:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenFor::Append:
      return O_WRONLY | O_CREAT | O_APPEND;
    case OpenFor::Lock:
      return O_RDWR | O_CREAT | O_NOFOLLOW;
    case OpenFor::CreateNew:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  return O_RDONLY;
}

// `call` must return 0 or leave its cause in errno. The error is built before `opened` closes the
// descriptor, so that close cannot disturb errno.
template <class Call>
FileResult<void> on_directory(const std::filesystem::path& dir, const char* operation,
                              Call&& call) {
  auto opened = open_file(dir, OpenFor::Directory);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (call(opened->get()) != 0) return errno_failure(operation, dir);
  return {};
}

// The temporary file's path and descriptor; a file of a unique name is
// removed again unless it was renamed into place.
}  // namespace

std::string os_text(int code) {
  return std::strerror(code);
}

void close_handle(NativeHandle handle) noexcept {
  ::close(handle);
}

FileResult<UniqueFd> open_file(const std::filesystem::path& path, OpenFor how,
                               unsigned permissions) {
  // O_CLOEXEC is part of the open itself, so a program started from another thread cannot inherit
  // the descriptor in between. The permissions matter only when the file is created.
  const int fd =
      ::open(path.c_str(), open_flags(how) | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return errno_failure("open", path);
  return UniqueFd(fd);
}

FileResult<std::size_t> read_some(NativeHandle file, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_failure("read");
  }
}

FileResult<std::size_t> pread_all(NativeHandle file, void* buffer, std::size_t size,
                                  std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // Each call continues where the last stopped: for 10 bytes at offset 100, a first read of 4 is
    // followed by one for 6 at 104. The file's own position does not move.
    const ssize_t n = ::pread(file, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

FileResult<void> write_all(NativeHandle file, std::string_view bytes) {
  // Fetched once, so a single write_all uses the same function throughout; null means the real
  // write.
  const faults::WriteCall stand_in = backend::write_call();
  while (!bytes.empty()) {
    const long n = stand_in ? stand_in(file, bytes.data(), bytes.size())
                            : ::write(file, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("write");
    }
    // No progress and no errno: without this return the loop could spin forever, so it becomes an
    // error with code 0.
    if (n == 0) return std::unexpected(OsError{"write", {}, 0, "write zero"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<bool> lock_exclusive(NativeHandle file, bool wait) {
  while (::flock(file, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is an answer, not a failure, when the caller chose not to wait.
    if (errno == EWOULDBLOCK && !wait) return false;
    if (errno != EINTR) return errno_failure("lock");
  }
  return true;
}

FileResult<std::uint64_t> file_size(NativeHandle file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return errno_failure("stat");
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult<bool> is_regular_file(NativeHandle file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return errno_failure("stat");
  return S_ISREG(st.st_mode);
}

FileResult<void> close_file(UniqueFd& file) {
  // Ownership is given up before the close, so the UniqueFd cannot close the number again, even
  // after an error. By then the number may belong to another file.
  if (::close(file.release()) != 0) return errno_failure("close");
  return {};
}

void advise_sequential(NativeHandle file) {
  ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileResult<void> sync_file(NativeHandle file) {
  if (::fsync(file) != 0) return errno_failure("sync");
  return {};
}

FileResult<void> sync_directory(const std::filesystem::path& dir) {
  return on_directory(dir, "sync", [](int fd) { return ::fsync(fd); });
}

namespace backend {

// `name` is set only on success; on failure no file is left for the caller to remove.
FileResult<UniqueFd> create_unique_beside(const std::filesystem::path& target,
                                          std::filesystem::path& name) {
  // Being in the target's directory keeps both on one file system, which rename needs. mkostemp
  // writes the chosen letters over the X's in `pattern`.
  std::string pattern = target.string() + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno_failure("create", target);
  UniqueFd file(fd);
  // Sets the mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd, 0600) != 0) {
    // Taken before unlink, which may change errno.
    auto error = errno_failure("chmod", pattern);
    ::unlink(pattern.c_str());
    return error;
  }
  name = std::move(pattern);
  return file;
}

FileResult<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // The old target is replaced in one step; the error names the target, not the temporary file.
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure("rename", to);
  return {};
}

FileResult<void> remove_name(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure("remove", path);
  return {};
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
}

}  // namespace backend

FileResult<void> create_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // EEXIST does not say what holds the name, so stat decides below whether it is a directory.
  if (errno != EEXIST) return errno_failure("create", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_failure("stat", dir);
  // stat succeeded and left no cause in errno, so the code is given explicitly.
  if (!S_ISDIR(st.st_mode)) return failed_with(EEXIST, "create", dir);
  return {};
}

// Unlike create_private_directory, this changes the mode of a directory that already exists.
FileResult<void> make_directory_private(const std::filesystem::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return errno_failure("chmod", dir);
  return {};
}

}  // namespace talvor::platform
