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

// One entry as unpacking needs it, from its central-directory record (ZIP64
// values applied) and its local header: 40 bytes, whatever its name, and its
// checked path kept apart in one block of the directory's.
struct ZipEntry {
  enum class Kind : std::uint8_t { File, Directory, Symlink };

  std::uint64_t path_end = 0;     // where its path ends in ZipDirectory's path bytes
  std::uint64_t data_offset = 0;  // where its data begins
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t bits = 0;  // see the accessors

  Kind kind() const { return static_cast<Kind>((bits >> kKindShift) & 3); }
  bool is_directory() const { return kind() == Kind::Directory; }
  bool is_symlink() const { return kind() == Kind::Symlink; }
  bool is_deflate() const { return (bits & kDeflate) != 0; }
  // The permission bits a Unix archiver recorded; 0 when it recorded none.
  unsigned unix_permissions() const { return bits & 0777; }
  // Marked read-only in its DOS attributes.
  bool dos_read_only() const { return (bits & kDosReadOnly) != 0; }
  // What its local header says against the central directory.
  bool local_encrypted() const { return (bits & kLocalEncrypted) != 0; }
  bool local_method_differs() const { return (bits & kLocalMethodDiffers) != 0; }

  static constexpr std::uint16_t kDosReadOnly = 1 << 9;
  static constexpr int kKindShift = 10;
  static constexpr std::uint16_t kDeflate = 1 << 12;
  static constexpr std::uint16_t kLocalEncrypted = 1 << 13;
  static constexpr std::uint16_t kLocalMethodDiffers = 1 << 14;
};

// The entries of an archive in central-directory order, each with its name
// already checked and turned into a relative path (zip_names.h), held in
// about the space the central directory itself takes in the file.
struct ZipDirectory {
  std::vector<ZipEntry> entries;
  std::string paths;  // every entry's path, one after the other
  // The first refusal in central-directory order: a name that leaves the
  // target directory (or, for anything but a directory, names the target
  // directory itself, as "q/.." does), an encrypted entry, or a method other
  // than stored (0) and Deflate (8). Empty when every entry can be extracted.
  std::string refusal;

  std::size_t size() const { return entries.size(); }
  std::string_view path(std::size_t index) const {
    const std::uint64_t begin = index == 0 ? 0 : entries[index - 1].path_end;
    return std::string_view(paths).substr(begin, entries[index].path_end - begin);
  }
};

// Reads the end-of-central-directory record (and the ZIP64 records when
// present), the central directory and every entry's local header of the
// archive open at `fd`. Entries must not overlap: in the order of their local
// headers, each entry's header and data end before the next entry's header
// begins (and the last before the central directory), so no byte of the
// archive is unpacked twice. Fails with the reader's text. The directory is
// read through a window of fixed size; time grows with its size alone, and
// memory with its size and never beyond it by more than a constant.
std::expected<ZipDirectory, std::string> read_zip_directory(platform::NativeHandle fd);

}  // namespace talvor::install
