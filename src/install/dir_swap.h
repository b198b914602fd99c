#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace talvor::install {

// Where the system cannot swap in one step, `b` is first renamed to `b` with
// this suffix, and a swap cut short leaves it there.
inline constexpr std::string_view kParkedSuffix = ".parked";

// Where `dir` is parked while a swap without exchange is under way.
inline std::filesystem::path parked_path(const std::filesystem::path& dir) {
  std::filesystem::path parked = dir;
  parked += kParkedSuffix;
  return parked;
}

// Swaps the directories at `a` and `b` (same file system), in one step where
// the system allows it, so that `b` never goes missing.
std::error_code exchange_directories(const std::filesystem::path& a,
                                     const std::filesystem::path& b);

}  // namespace talvor::install
