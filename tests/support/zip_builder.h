#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::test {

// Builds ZIP archives byte by byte, including ones no well-behaved packer
// would write: any method number, any flags, names that climb out, links
// that point anywhere, local headers that disagree with the central
// directory, ZIP64 records on a small archive.
class ZipBuilder {
 public:
  static constexpr std::uint16_t kStored = 0;
  static constexpr std::uint16_t kDeflate = 8;

  struct Entry {
    std::string name;        // central directory name
    std::string local_name;  // local header name
    std::uint16_t method = kStored;
    std::uint16_t local_method = kStored;
    std::uint16_t flags = 0;
    std::uint16_t version_made_by = (3 << 8) | 20;  // Unix
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
    std::string payload;  // the bytes stored after the local header
    std::uint32_t external_attributes = 0;
  };

  // A regular file with Unix permission bits `mode`.
  ZipBuilder& file(std::string name, std::string_view data, std::uint16_t method = kDeflate,
                   std::uint32_t mode = 0644);
  // A directory; the name should end with a slash.
  ZipBuilder& dir(std::string name, std::uint32_t mode = 0755);
  ZipBuilder& symlink(std::string name, std::string_view target);
  // An entry whose data is `payload` as it stands, with this method number
  // and these general-purpose flags; the CRC is that of the payload.
  ZipBuilder& raw(std::string name, std::string_view payload, std::uint16_t method,
                  std::uint16_t flags = 0);
  // Writes ZIP64 extra fields and end records, whatever the sizes.
  ZipBuilder& zip64(bool on = true);
  // Lists the entries in the central directory in this order (indices in the
  // order they were added); their data stays in the order added.
  ZipBuilder& central_order(std::vector<std::size_t> order);

  // The entry added last, for tampering.
  Entry& last() { return entries_.back(); }

  std::string bytes() const;
  void write_to(const std::filesystem::path& path) const;

 private:
  std::vector<Entry> entries_;
  bool zip64_ = false;
  std::vector<std::size_t> central_order_;
};

// An archive whose `files` entries overlap ("quoted overlap"): each entry's
// data quotes the local header of the next one in a stored Deflate block and
// runs on into its data, so all of them end in one shared kernel that
// inflates to `kernel_bytes` zeros. Every entry is valid on its own (sizes
// and CRCs are right); together a few kilobytes unpack to files * kernel_bytes.
std::string quoted_overlap_bomb(std::size_t files, std::size_t kernel_bytes);

// Raw Deflate (RFC 1951) of `data`.
std::string deflate_raw(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

// SHA-256 in lower-case hex.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex_of_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Every path below `root` (relative, '/'-separated, directories with a
// trailing slash), sorted.
std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace talvor::test
