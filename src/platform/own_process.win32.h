#pragma once

// What this process knows of itself on Windows: its own program file, and
// copies of its standard handles for a child to inherit.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <vector>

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

// The thread-attribute list of a STARTUPINFOEXW that lets a child inherit
// exactly the handles given and no other (started with EXTENDED_STARTUPINFO_PRESENT).
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles();

  // Builds the list for `handles` (none: no list); false when the system
  // refuses, GetLastError telling why.
  bool set(std::vector<HANDLE> handles);
  // The list, or null when there is none.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace talvor::platform
