#pragma once

#include "http/client.h"
#include "install/disk_budget.h"
#include "install/install_error.h"
#include "install/wire_records.h"  // DownloadProgress

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::install {

// Called once per body piece, after that piece was handed to the file writer.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Empties and recreates <data_dir>/tmp, streams `url` into tmp/<file_name>
// and returns the archive's path. The body is taken whatever its length; the
// host is bounded by the disk instead: a declared length that does not fit
// the free space less `disk_reserve` fails before anything is written, and a
// body that would eat into the reserve fails as soon as it would, as a full
// disk does ("io error: not enough disk space: ..."). `client` fetches; the
// file work runs on `blocking`.
asio::awaitable<std::expected<std::filesystem::path, InstallError>> download_archive(
    std::filesystem::path data_dir, std::string url, std::string file_name,
    std::uint64_t disk_reserve, ProgressCallback on_progress, http::Client& client,
    asio::any_io_executor blocking);

// Blocking. One pass over the file; compares case-insensitively.
std::expected<void, InstallError> verify_archive_digest(const std::filesystem::path& archive,
                                                        std::string_view expected_sha256);

// Blocking: tag check, digest check, fresh version directory, unpack, record
// switch. Returns the version directory. The unpack leaves `disk_reserve`
// free on the data directory's file system ("unpack failed: not enough disk
// space: ..."), and a failed unpack of a version that is not the current one
// removes what it wrote.
std::expected<std::filesystem::path, InstallError> install_archive(
    const std::filesystem::path& data_dir, const std::filesystem::path& archive,
    std::string_view expected_sha256, std::string_view version,
    std::uint64_t disk_reserve = kDiskReserve);

}  // namespace talvor::install
