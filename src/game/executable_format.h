#pragma once

#include <cstdint>
#include <filesystem>

namespace talvor::app {

enum class ExecutableFormat {
  NotWindows,    // ELF, a script, anything without a PE header: started directly
  Windows64,     // PE for x86-64
  Windows32,     // PE for i386
  WindowsOther,  // PE for another processor
};

struct ExecutableKind {
  ExecutableFormat format = ExecutableFormat::NotWindows;
  std::uint16_t machine = 0;  // the PE machine field, when there is one
};

// Reads the DOS stub's "MZ", the PE header offset at 0x3C, the "PE\0\0"
// signature there and the machine field after it. A file that cannot be read
// or ends early is not a Windows program.
ExecutableKind executable_kind(const std::filesystem::path& file);

}  // namespace talvor::app
