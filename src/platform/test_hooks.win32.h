#pragma once

// What a test puts in place of the system, for cases it cannot bring about
// under Wine, and what it may watch that leaves no trace on disk. The launcher
// itself never sets any of these.

#include <windows.h>

namespace talvor::platform::test_hooks {

// The information class that renames a file through its handle with POSIX
// semantics (Windows 10 1607 and later), whatever the SDK headers offer.
inline constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The rename that puts a replacement in place (replace_file).
struct RenameHooks {
  // When not 0, MoveFileExW is skipped and reported as failing with this error.
  DWORD refuse_move = 0;
  // The class of the rename through an open handle that follows an
  // access-denied refusal.
  FILE_INFO_BY_HANDLE_CLASS handle_rename_class = kFileRenameInfoEx;
  // Hears each rename through a handle: its class and its error (0: done).
  void (*handle_rename_tried)(FILE_INFO_BY_HANDLE_CLASS used, DWORD error) = nullptr;
};
// A default RenameHooks restores the system's behaviour.
void set_rename_hooks(const RenameHooks& hooks);

// Hears the end of each process started by spawn_detached, on the thread that
// waited for it, right after that thread closed the process's handles: its
// exit status and the two handles (process and main thread) it held, closed
// now. nullptr stops it.
using ProcessEndObserver = void (*)(DWORD exit_code, HANDLE process, HANDLE thread);
void set_process_end_observer(ProcessEndObserver observer);

}  // namespace talvor::platform::test_hooks
