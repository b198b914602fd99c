#pragma once

// What this process knows of itself on Windows: its own program file, and
// copies of its standard handles for a child to inherit.

#include <windows.h>

#include <filesystem>
#include <memory>

namespace talvor::platform {

// Closes a kernel handle; the null and invalid values are no handles.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// This program's own file, from the system rather than argv[0]; empty when
// the system cannot say (GetLastError tells why).
std::filesystem::path own_program_path();

// An inheritable copy of one of this process's standard handles (such as
// STD_OUTPUT_HANDLE), or none when it has none.
UniqueHandle inheritable_standard_handle(DWORD which);

}  // namespace talvor::platform
