#pragma once

#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::platform {

// A failed system call: what was attempted, on which file, and the system's
// own number and text for the failure. Callers usually show `text`, which is
// what the launcher's messages have always carried.
struct OsError {
  std::string operation;       // "open", "read", "write", "rename", ...
  std::filesystem::path path;  // empty for an already open file
  int code = 0;
  std::string text;

  // "cannot {operation} {path}: {text}", without the path when there is none.
  std::string message() const;
};

template <class T = void>
using FileResult = std::expected<T, OsError>;

// A path from UTF-8 text and back. Every path the launcher keeps as text
// (in current.json, in messages) is UTF-8; a plain std::string conversion
// would use the ANSI code page on Windows instead.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The system's text for error number `code`.
std::string os_text(int code);

// How a file is opened. Every file is closed on exec, so a started game never
// inherits one.
enum class OpenFor {
  Read,  // an existing file, read only
  // An existing file, read only, opened without waiting for a writer, so a
  // FIFO in its place never blocks the open (nor, later, a read).
  ReadWithoutWaiting,
  Directory,  // an existing directory, for syncing or relative opening
  Replace,    // write only, created or truncated
  Append,     // write only, created or appended to
  Lock,       // read and write, created when missing, never through a link
  // Write only, always a new file: fails when the name exists, a link
  // included, so nothing is ever written through a name planted there.
  CreateNew,
};

// Opens `path`; a created file gets `permissions` (less the umask).
FileResult<UniqueFd> open_file(const std::filesystem::path& path, OpenFor how,
                               unsigned permissions = 0644);

// Reads what is there, up to `size` bytes: 0 only at the end. Interrupted
// calls are retried.
FileResult<std::size_t> read_some(NativeHandle file, void* buffer, std::size_t size);

// Reads to the end of the file.
FileResult<std::string> read_all(NativeHandle file);

// Reads `size` bytes at `offset`, fewer only when the file ends first.
FileResult<std::size_t> pread_all(NativeHandle file, void* buffer, std::size_t size,
                                  std::uint64_t offset);

// Writes all of `bytes`, however many calls that takes.
FileResult<void> write_all(NativeHandle file, std::string_view bytes);

// Takes an exclusive advisory lock on the whole file, shared with every other
// process that locks the same file, and held until the file is closed. With
// `wait` false, returns false at once when another holds it; with `wait`
// true, blocks until it is free.
FileResult<bool> lock_exclusive(NativeHandle file, bool wait);

// The size of an open file, in bytes.
FileResult<std::uint64_t> file_size(NativeHandle file);

// Whether an open file is a regular file (not a directory, FIFO, socket or
// device).
FileResult<bool> is_regular_file(NativeHandle file);

// The most read_small_file reads: far above any record or key the launcher
// writes, far below what would strain memory.
inline constexpr std::size_t SMALL_FILE_LIMIT = 1024 * 1024;

// The whole content of the regular file at `path` (links followed) when it
// holds at most `limit` bytes; none for anything else: missing, unreadable,
// a FIFO, a device or a directory in its place, or larger than `limit`. Opened
// without waiting and checked before a byte is read, so no such file blocks
// the caller or fills its memory.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t limit = SMALL_FILE_LIMIT);

// Closes `file`, reporting an error the system only gives at close (a
// delayed write error on a network file system, say).
FileResult<void> close_file(UniqueFd& file);

// Tells the system the file will be read once from start to end.
void advise_sequential(NativeHandle file);

// Durability: forcing what was written to stable storage, so that a power cut
// right after an update cannot leave a record naming files that never reached
// the disk.

// The written bytes of an open file.
FileResult<void> sync_file(NativeHandle file);
// The entries of a directory (names created, renamed or removed in it).
FileResult<void> sync_directory(const std::filesystem::path& dir);
// Everything written on the file system that holds `path`: one call for a
// whole unpacked tree costs far less than a flush per file.
FileResult<void> sync_file_system(const std::filesystem::path& path);

struct ReplaceOptions {
  // The temporary file beside the target, created anew with mode 0666 less
  // the umask: whatever has that name (a stale file, a link, a FIFO) is
  // removed first, never written through. It stays behind after a failure,
  // and the next replace removes it. None: a fresh unique name, a file readable by the user
  // alone from its creation, and removed again after a failure.
  std::optional<std::filesystem::path> temporary;
};

// Replaces `target` with `bytes` in one rename, so a reader sees the old
// content or the new one whole, never a mixture and never none: the bytes go
// to a temporary file that is synced, renamed over the target, and the
// directory synced.
FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              const ReplaceOptions& options = {});

// Creates the directory `dir` readable by the user alone. An existing
// directory is kept as it is; anything else of that name is an error.
FileResult<void> create_private_directory(const std::filesystem::path& dir);

// Makes the existing directory `dir` readable by the user alone.
FileResult<void> make_directory_private(const std::filesystem::path& dir);

}  // namespace talvor::platform
