#include "install/zip_directory.h"

#include "install/zip_names.h"
#include "platform/file_io.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace talvor::install {

namespace zip_error {
std::string io(std::string_view os_text) {
  return "i/o error: " + std::string(os_text);
}
std::string invalid(std::string_view detail) {
  return "invalid Zip archive: " + std::string(detail);
}
std::string unsupported(std::string_view detail) {
  return "unsupported Zip archive: " + std::string(detail);
}
std::string unsupported_method(std::uint16_t method) {
  return "compression method not supported: " + std::to_string(method);
}
}  // namespace zip_error

namespace {

// The file type in the Unix mode an archive made on Unix records in the top
// half of the external attributes (the format's values, whatever this
// system's).
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixLink = 0120000;

constexpr std::uint32_t kEocdSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EocdSignature = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The comment length is a 16-bit field, which bounds how far from the end of the file the end
// record can start.
constexpr std::size_t kMaxCommentSize = 0xffff;

// Assembled byte by byte, so neither the host's byte order nor alignment matters. The unsigned
// char casts stop bytes from 0x80 up being sign-extended. The bytes 50 4b give 0x4b50.
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads exactly `size` bytes at `offset`; fewer only at the end of the file.
std::expected<std::string, std::string> read_at(platform::NativeHandle fd, std::uint64_t offset,
                                                std::size_t size) {
  std::string out(size, '\0');
  const auto done = platform::pread_all(fd, out.data(), size, offset);
  if (!done) return std::unexpected(zip_error::io(done.error().text));
  // A short read shrinks the string, so callers compare its size with what they asked for.
  out.resize(*done);
  return out;
}

std::unexpected<std::string> invalid(std::string_view detail) {
  return std::unexpected(zip_error::invalid(detail));
}

std::unexpected<std::string> multi_disk() {
  return std::unexpected(zip_error::unsupported("Support for multi-disk files is not implemented"));
}

// When locate_directory returns one, offset + size does not exceed end, and size has room for a
// minimal header per entry.
struct DirectoryLocation {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t end = 0;  // where the structures after the directory begin
};

std::expected<DirectoryLocation, std::string> locate_directory(platform::NativeHandle fd,
                                                               std::uint64_t file_size) {
  // Only the comment may follow the end record, so the record starts within the last 22 + 65535 =
  // 65557 bytes, or anywhere in a smaller file.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEocdSize + kMaxCommentSize));
  const std::uint64_t tail_start = file_size - tail_size;
  auto tail = read_at(fd, tail_start, tail_size);
  if (!tail) return std::unexpected(tail.error());
  if (tail->size() != tail_size) return std::unexpected(zip_error::io("unexpected end of file"));

  // The last signature whose record (with its comment) fits in the file.
  std::optional<std::size_t> at;
  // Goes backwards from the last position where a whole record fits: a tail of 100 bytes is first
  // tested at index 78. The decrement inside the condition lets index 0 be tested without the
  // unsigned counter wrapping into another round. Where the signature matches, the comment length
  // at offset 20 must also fit in the tail.
  for (std::size_t i = tail_size >= kEocdSize ? tail_size - kEocdSize + 1 : 0; i-- > 0;) {
    const char* p = tail->data() + i;
    if (le32(p) == kEocdSignature && i + kEocdSize + le16(p + 20) <= tail_size) {
      at = i;
      break;
    }
  }
  if (!at) return invalid("Could not find the end of central directory record");

  const char* eocd = tail->data() + *at;
  const std::uint64_t eocd_offset = tail_start + *at;
  DirectoryLocation loc;
  // Both disk numbers must be zero, and the entry count for this disk must equal the total.
  if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0 || le16(eocd + 8) != le16(eocd + 10))
    return multi_disk();
  loc.entries = le16(eocd + 10);
  loc.size = le32(eocd + 12);
  loc.offset = le32(eocd + 16);
  loc.end = eocd_offset;

  // A ZIP64 locator right before the record points at the ZIP64 end record,
  // whose values replace the 16- and 32-bit ones.
  if (eocd_offset >= kZip64LocatorSize) {
    auto locator = read_at(fd, eocd_offset - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return std::unexpected(locator.error());
    if (locator->size() == kZip64LocatorSize && le32(locator->data()) == kZip64LocatorSignature) {
      // The ZIP64 record must be on disk 0, and the total number of disks may be given as 0 or 1.
      if (le32(locator->data() + 4) != 0 || le32(locator->data() + 16) > 1) return multi_disk();
      const std::uint64_t record_offset = le64(locator->data() + 8);
      // The first comparison keeps the subtraction in the second from wrapping. Together they
      // demand that the 56 fixed bytes of the record end no later than the locator begins.
      if (record_offset > eocd_offset - kZip64LocatorSize ||
          eocd_offset - kZip64LocatorSize - record_offset < kZip64EocdSize)
        return invalid("Invalid ZIP64 end of central directory locator");
      auto record = read_at(fd, record_offset, kZip64EocdSize);
      if (!record) return std::unexpected(record.error());
      const char* r = record->data();
      if (record->size() != kZip64EocdSize || le32(r) != kZip64EocdSignature)
        return invalid("Invalid ZIP64 end of central directory record");
      if (le32(r + 16) != 0 || le32(r + 20) != 0 || le64(r + 24) != le64(r + 32))
        return multi_disk();
      loc.entries = le64(r + 32);
      loc.size = le64(r + 40);
      loc.offset = le64(r + 48);
      // The directory now has to end before the ZIP64 record, which lies ahead of the locator and
      // the ordinary end record.
      loc.end = record_offset;
    }
  }
  // Comparing size with the room left avoids computing offset + size, which could overflow with
  // 64-bit values from the file.
  if (loc.offset > loc.end || loc.size > loc.end - loc.offset)
    return invalid("Central directory lies outside the archive");
  // A header takes at least 46 bytes, so a directory of 4600 bytes can list at most 100 entries.
  // This also bounds the reserve() in read_zip_directory, which would otherwise trust a count from
  // the file.
  if (loc.entries > loc.size / kCentralHeaderSize)
    return invalid("Central directory is too small for its entries");
  return loc;
}

// Applies the ZIP64 extended information field to the fields that overflowed.
bool apply_zip64_extra(std::string_view extra, std::uint64_t& uncompressed_size,
                       std::uint64_t& compressed_size, std::uint64_t& local_header_offset,
                       bool need_usize, bool need_csize, bool need_offset) {
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::uint16_t len = le16(extra.data() + 2);
    if (extra.size() - 4 < len) return false;
    std::string_view body = extra.substr(4, len);
    if (id == 0x0001) {
      auto take = [&](std::uint64_t& field) {
        if (body.size() < 8) return false;
        field = le64(body.data());
        body.remove_prefix(8);
        return true;
      };
      if (need_usize && !take(uncompressed_size)) return false;
      if (need_csize && !take(compressed_size)) return false;
      if (need_offset && !take(local_header_offset)) return false;
      return true;
    }
    extra.remove_prefix(4 + len);
  }
  return !need_usize && !need_csize && !need_offset;
}

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;

// Reads the local headers in file order through one window, so an archive of
// many small entries costs a few large reads rather than one per entry.
class LocalHeaderReader {
 public:
  explicit LocalHeaderReader(platform::NativeHandle fd) : fd_(fd), window_(kWindow, '\0') {}

  // The fixed part of the header at `offset`; fewer bytes at the end of the file.
  std::expected<std::string_view, std::string> at(std::uint64_t offset) {
    // Refills when the header starts before the window or would run past its valid bytes. The new
    // window begins at the requested offset, so callers should ask in rising order to gain from
    // it.
    if (offset < start_ || offset - start_ + kLocalHeaderSize > filled_) {
      const auto got = platform::pread_all(fd_, window_.data(), window_.size(), offset);
      if (!got) return std::unexpected(zip_error::io(got.error().text));
      start_ = offset;
      filled_ = *got;
    }
    const std::size_t from = static_cast<std::size_t>(offset - start_);
    // The view points into window_, so a later call that refills the window overwrites what it
    // shows.
    return std::string_view(window_).substr(from, std::min(kLocalHeaderSize, filled_ - from));
  }

 private:
  static constexpr std::size_t kWindow = 256 * 1024;
  platform::NativeHandle fd_;
  std::string window_;
  // The first filled_ bytes of window_ mirror the file from start_ on. With filled_ at 0, the
  // first call has to read.
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Reads every local header, in the order they lie in the file, and checks
// that each entry ends before the next one begins: an archive whose entries
// share bytes (the data of one quoting the header and data of the next, say)
// would let a few kilobytes unpack into gigabytes. On entry every
// data_offset holds the entry's local header offset; on success, where its
// data begins. `Index` is the narrowest type that numbers every entry.
template <class Index>
std::expected<void, std::string> read_local_headers(platform::NativeHandle fd,
                                                    std::vector<ZipEntry>& entries,
                                                    std::uint64_t directory_offset) {
  std::vector<Index> order(entries.size());
  std::iota(order.begin(), order.end(), Index{0});
  std::sort(order.begin(), order.end(),
            [&](Index a, Index b) { return entries[a].data_offset < entries[b].data_offset; });
  LocalHeaderReader reader(fd);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ZipEntry& e = entries[order[k]];
    const std::uint64_t header_offset = e.data_offset;
    const std::uint64_t next =
        k + 1 < order.size() ? entries[order[k + 1]].data_offset : directory_offset;
    if (next == header_offset) return invalid("Two entries share one local file header");
    auto header = reader.at(header_offset);
    if (!header) return std::unexpected(header.error());
    if (header->size() < kLocalHeaderSize) return invalid("Truncated ZIP file header");
    const char* h = header->data();
    if (le32(h) != kLocalHeaderSignature) return invalid("Invalid local file header");
    const std::uint16_t local_flags = le16(h + 6);
    const std::uint16_t local_method = le16(h + 8);
    if ((local_flags & 0x0041) != 0) e.bits |= ZipEntry::kLocalEncrypted;
    if (local_method != (e.is_deflate() ? 8 : 0)) e.bits |= ZipEntry::kLocalMethodDiffers;
    const std::uint64_t data_offset =
        header_offset + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
    if (data_offset > next || e.compressed_size > next - data_offset)
      return invalid("Entries overlap");
    // The entries after this one in file order still hold their header
    // offsets, which is all the rest of the pass reads.
    e.data_offset = data_offset;
  }
  return {};
}

}  // namespace

namespace {

// The central directory, read front to back through a window of fixed size:
// each record is looked at once, where it lies.
class DirectoryReader {
 public:
  DirectoryReader(platform::NativeHandle fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), next_(offset), left_(size), window_(kWindow, '\0') {}

  // The next `size` bytes, without consuming them; fewer only when the
  // directory ends first. Valid until the next call.
  std::expected<std::string_view, std::string> peek(std::size_t size) {
    if (filled_ - pos_ < size && left_ > 0) {
      std::copy(window_.begin() + static_cast<std::ptrdiff_t>(pos_),
                window_.begin() + static_cast<std::ptrdiff_t>(filled_), window_.begin());
      filled_ -= pos_;
      pos_ = 0;
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, window_.size() - filled_));
      const auto got = platform::pread_all(fd_, window_.data() + filled_, want, next_);
      if (!got) return std::unexpected(zip_error::io(got.error().text));
      if (*got != want) return std::unexpected(zip_error::io("unexpected end of file"));
      filled_ += want;
      next_ += want;
      left_ -= want;
    }
    return std::string_view(window_).substr(pos_, std::min(size, filled_ - pos_));
  }
  void consume(std::size_t size) { pos_ += size; }

 private:
  // Room for the largest record there can be: its fixed part and three
  // fields of at most 64 KiB each.
  static constexpr std::size_t kWindow = 256 * 1024;
  static_assert(kWindow >= kCentralHeaderSize + 3 * 0xffff);
  platform::NativeHandle fd_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::string window_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

// An entry is a directory by its name alone: a trailing "/", or a trailing
// backslash as some Windows archivers write it. The external attributes (the DOS
// directory bit, a Unix directory mode) never make a file entry a folder,
// which would drop its data. A link is what a Unix archiver marked as one.
ZipEntry::Kind entry_kind(std::string_view name, std::uint8_t creator_system,
                          std::uint32_t external_attributes) {
  if (creator_system == 3 && ((external_attributes >> 16) & kUnixTypeMask) == kUnixLink)
    return ZipEntry::Kind::Symlink;
  if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
    return ZipEntry::Kind::Directory;
  return ZipEntry::Kind::File;
}

}  // namespace

std::expected<ZipDirectory, std::string> read_zip_directory(platform::NativeHandle fd) {
  const auto size = platform::file_size(fd);
  if (!size) return std::unexpected(zip_error::io(size.error().text));
  const std::uint64_t file_size = *size;
  if (file_size < kEocdSize) return invalid("Could not find the end of central directory record");

  auto loc = locate_directory(fd, file_size);
  if (!loc) return std::unexpected(loc.error());

  ZipDirectory directory;
  // Both at most what the directory takes in the file (a record is 46 bytes
  // and its name, a path never longer than its name); pages never filled
  // are never taken from the system.
  directory.entries.reserve(static_cast<std::size_t>(loc->entries));
  directory.paths.reserve(static_cast<std::size_t>(loc->size - loc->entries * kCentralHeaderSize));
  DirectoryReader reader(fd, loc->offset, loc->size);
  for (std::uint64_t i = 0; i < loc->entries; ++i) {
    auto fixed = reader.peek(kCentralHeaderSize);
    if (!fixed) return std::unexpected(fixed.error());
    if (fixed->size() < kCentralHeaderSize || le32(fixed->data()) != kCentralHeaderSignature)
      return invalid("Invalid central directory header");
    const std::size_t name_len = le16(fixed->data() + 28);
    const std::size_t extra_len = le16(fixed->data() + 30);
    const std::size_t comment_len = le16(fixed->data() + 32);
    const std::size_t record_size = kCentralHeaderSize + name_len + extra_len + comment_len;
    auto record = reader.peek(record_size);
    if (!record) return std::unexpected(record.error());
    if (record->size() < record_size) return invalid("Invalid central directory header");
    const char* h = record->data();

    const auto creator_system = static_cast<std::uint8_t>(le16(h + 4) >> 8);
    const std::uint16_t flags = le16(h + 8);
    const std::uint16_t method = le16(h + 10);
    const std::uint32_t external_attributes = le32(h + 38);
    ZipEntry e;
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    std::uint64_t local_header_offset = le32(h + 42);
    const std::string_view name(h + kCentralHeaderSize, name_len);
    const std::string_view extra(h + kCentralHeaderSize + name_len, extra_len);
    if (!apply_zip64_extra(extra, e.uncompressed_size, e.compressed_size, local_header_offset,
                           e.uncompressed_size == 0xffffffff, e.compressed_size == 0xffffffff,
                           local_header_offset == 0xffffffff))
      return invalid("Invalid ZIP64 extra field");
    if (local_header_offset > loc->offset || loc->offset - local_header_offset < kLocalHeaderSize)
      return invalid("Local file header lies outside the archive");
    e.data_offset = local_header_offset;  // until the local headers are read

    const ZipEntry::Kind kind = entry_kind(name, creator_system, external_attributes);
    e.bits = static_cast<std::uint16_t>(static_cast<unsigned>(kind) << ZipEntry::kKindShift);
    if (method == 8) e.bits |= ZipEntry::kDeflate;
    if (creator_system == 3)
      e.bits |= static_cast<std::uint16_t>((external_attributes >> 16) & 0777);
    if (creator_system == 0 && (external_attributes & 0x01) != 0) e.bits |= ZipEntry::kDosReadOnly;

    const auto path = contained_entry_path(name);
    if (directory.refusal.empty()) {
      // Bit 0: encrypted; bit 6: strong encryption; method 99: AES.
      const bool encrypted = (flags & 0x0001) != 0 || (flags & 0x0040) != 0 || method == 99;
      if (!path || (path->empty() && kind != ZipEntry::Kind::Directory))
        directory.refusal = zip_error::invalid(zip_error::kInvalidFilePath);
      else if (encrypted)
        directory.refusal = zip_error::unsupported(zip_error::kPasswordRequired);
      else if (method != 0 && method != 8)
        directory.refusal = zip_error::unsupported_method(method);
    }
    if (path) directory.paths += *path;
    e.path_end = directory.paths.size();
    directory.entries.push_back(e);
    reader.consume(record_size);
  }

  const auto read = directory.entries.size() <= std::numeric_limits<std::uint32_t>::max()
                        ? read_local_headers<std::uint32_t>(fd, directory.entries, loc->offset)
                        : read_local_headers<std::size_t>(fd, directory.entries, loc->offset);
  if (!read) return std::unexpected(read.error());
  return directory;
}

}  // namespace talvor::install
