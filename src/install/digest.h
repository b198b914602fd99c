#pragma once

#include "install/install_error.h"
#include "platform/unique_fd.h"

#include <expected>
#include <string>
#include <string_view>

namespace talvor::install {

// SHA-256 of everything in the file open at `fd`, from its first byte, as 64
// lower-case hex digits. One pass, one 64 KiB buffer.
std::expected<std::string, InstallError> sha256_hex_of_file(platform::NativeHandle fd);

// Same length and equal once ASCII letters are folded to one case.
bool digests_match(std::string_view computed, std::string_view expected);

// Hashes the file open at `fd` and compares it with `expected_sha256`.
std::expected<void, InstallError> verify_open_archive(platform::NativeHandle fd,
                                                      std::string_view expected_sha256);

}  // namespace talvor::install
