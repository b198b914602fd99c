#pragma once

#include "install/install_error.h"
#include "install/wire_records.h"  // CurrentInstall

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::install {

// none when current.json is missing, unreadable or not in an accepted form.
std::optional<CurrentInstall> read_current_install(const std::filesystem::path& data_dir);

// Writes current.json.tmp, then renames it over current.json.
std::expected<void, InstallError> write_current_install(const std::filesystem::path& data_dir,
                                                        const CurrentInstall& record);

// The bytes of current.json in their accepted form, and the written form of a
// record. Encoding fails (RecordJson) when a field is not valid UTF-8.
std::optional<CurrentInstall> decode_current_install(std::string_view bytes);
std::expected<std::string, InstallError> encode_current_install(const CurrentInstall& record);

// Paths inside the data directory.
std::filesystem::path versions_dir(const std::filesystem::path& data_dir);
std::filesystem::path version_dir(const std::filesystem::path& data_dir, std::string_view tag);
std::filesystem::path download_dir(const std::filesystem::path& data_dir);

}  // namespace talvor::install
