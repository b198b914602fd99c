#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvor::gate_server {

// The system's text for an errno value.
std::string os_error(int err);

// The SHA-256 of a file's content in lower-case hex; none, with the reason in
// `error`, when it cannot be read.
std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                              std::string& error);

}  // namespace talvor::gate_server
