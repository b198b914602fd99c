#pragma once

#include <filesystem>
#include <system_error>

namespace talvor::install {

// Swaps the directories at `a` and `b` (same file system), in one step where
// the system allows it, so that `b` never goes missing.
std::error_code exchange_directories(const std::filesystem::path& a,
                                     const std::filesystem::path& b);

}  // namespace talvor::install
