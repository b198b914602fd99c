#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::install {

// The ZIP reader's error texts, which fill the placeholder of "unpack failed: {}".
namespace zip_error {
std::string io(std::string_view os_text);              // "i/o error: {}"
std::string invalid(std::string_view detail);          // "invalid Zip archive: {}"
std::string unsupported(std::string_view detail);      // "unsupported Zip archive: {}"
std::string unsupported_method(std::uint16_t method);  // "compression method not supported: {}"
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";
inline constexpr std::string_view kPasswordRequired = "Password required to decrypt file";
}  // namespace zip_error

// One central-directory record, with ZIP64 values already applied.
struct ZipEntryRecord {
  std::string name;  // the stored bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint8_t creator_system = 0;  // high byte of "version made by"; 3 = Unix
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  // From the entry's local header, read with the directory.
  std::uint64_t data_offset = 0;  // where its data begins
  std::uint16_t local_flags = 0;
  std::uint16_t local_method = 0;

  bool is_encrypted() const;
  bool is_symlink() const;
  bool is_directory() const;
};

// Reads the end-of-central-directory record (and the ZIP64 records when
// present), the central directory and every entry's local header of the
// archive open at `fd`. Records come in central-directory order. Entries must
// not overlap: in the order of their local headers, each entry's header and
// data end before the next entry's header begins (and the last before the
// central directory), so no byte of the archive is unpacked twice. Fails with
// the reader's text. Time and memory grow with the directory's size alone.
std::expected<std::vector<ZipEntryRecord>, std::string> read_zip_directory(
    platform::NativeHandle fd);

// The first refusal among the records, in central-directory order: a name that
// leaves the target directory (or, for anything but a directory, names the
// target directory itself, as "q/.." does), an encrypted entry, or a method
// other than stored (0) and Deflate (8). Empty when every entry can be extracted.
std::string first_refused_entry(const std::vector<ZipEntryRecord>& records);

}  // namespace talvor::install
