#pragma once

// What each system's file backend supplies to the file calls that are
// written once for every system (file_io.cpp). Not for use outside platform/.

#include "platform/file_io.h"
#include "platform/file_io_faults.h"

#include <filesystem>

namespace talvor::platform::backend {

// Creates a fresh file beside `target` that only the user can read, and
// names it in `name`.
FileResult<UniqueFd> create_unique_beside(const std::filesystem::path& target,
                                          std::filesystem::path& name);

// Renames `from` over `to`, replacing what is there in one step.
FileResult<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Removes the name `path` (a file, or a link however it points), never what
// a link points to; a missing name is a success.
FileResult<void> remove_name(const std::filesystem::path& path);

// Removes a file; a failure changes nothing worth reporting.
void remove_quietly(const std::filesystem::path& path) noexcept;

// The write a test put in place of the system's (file_io_faults.h), or null.
faults::WriteCall write_call() noexcept;

}  // namespace talvor::platform::backend
