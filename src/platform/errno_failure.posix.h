#pragma once

// The failure the last system call left in errno, as the platform's error.
// errno is read first, before anything else can change it: the name is taken
// as the caller holds it and made a path only afterwards.

#include "platform/file_io.h"

#include <cerrno>
#include <expected>
#include <filesystem>

namespace talvor::platform {

template <class Name = std::filesystem::path>
std::unexpected<OsError> errno_failure(const char* operation, const Name& name = {}) {
  const int code = errno;
  return std::unexpected(OsError{operation, std::filesystem::path(name), code, os_text(code)});
}

}  // namespace talvor::platform
