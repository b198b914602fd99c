#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::platform {

// Starts `program` with exactly one argument in `working_dir`, inheriting the
// environment, not tied to this process's lifetime. A detached thread reaps
// it. Fails with the OS error text.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::string& argument,
                                                const std::filesystem::path& working_dir);

}  // namespace talvor::platform
