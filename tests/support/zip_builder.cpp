/*
 * Builds ZIP archives in memory, field by field, so that tests can also produce unusual ones. The
 * builder's methods collect entries, and bytes() then writes local headers with their payloads,
 * the central directory and the end records, noting offsets on the way because the directory must
 * point back at the headers. Local and central names and methods are held separately and written
 * to their own headers. A separate function lays out an archive whose files overlap, and small
 * helpers hash, read, write and list files for checking results.
 */
#include "support/zip_builder.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace talvor::test {
namespace {

// Appends the low byte first, as ZIP requires: 0x5821 becomes 21 58. Higher bits are dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// In ZIP64 mode the field holds all ones, which sends the reader to the 64-bit value stored
// elsewhere. Otherwise only the low 32 bits are kept.
std::uint32_t clamp32(std::uint64_t v, bool zip64) {
  return zip64 ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

}  // namespace

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits select a raw Deflate stream, without the zlib header and checksum that a
  // ZIP entry must not contain.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound leaves room for the whole result, so one deflate() call with Z_FINISH completes
  // the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Tested after deflateEnd, so zlib's state is freed on failure as well.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipBuilder& ZipBuilder::file(std::string name, std::string_view data, std::uint16_t method,
                             std::uint32_t mode) {
  Entry e;
  // Copied before the move below empties `name`.
  e.local_name = name;
  e.name = std::move(name);
  e.method = e.local_method = method;
  // Checksum and size describe the unpacked data, whatever the payload becomes.
  e.crc32 = crc32_of(data);
  e.uncompressed_size = data.size();
  // Any method other than kDeflate stores the bytes unchanged under that method's number.
  e.payload = method == kDeflate ? deflate_raw(data) : std::string(data);
  // The Unix mode goes in the upper 16 bits: a regular file with 0644 is 0x81a4, giving
  // 0x81a40000.
  e.external_attributes = (S_IFREG | mode) << 16;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::dir(std::string name, std::uint32_t mode) {
  Entry e;
  e.local_name = name;
  e.name = std::move(name);
  // 0x10 is the DOS directory flag, for readers that ignore the Unix mode. The name is used as
  // given; no trailing slash is added.
  e.external_attributes = ((S_IFDIR | mode) << 16) | 0x10;
  e.crc32 = crc32_of({});
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string_view target) {
  Entry e;
  e.local_name = name;
  e.name = std::move(name);
  // A symbolic link's content is its target path, and the mode's file type marks it as a link.
  e.payload = std::string(target);
  e.crc32 = crc32_of(target);
  e.uncompressed_size = target.size();
  e.external_attributes = (S_IFLNK | 0777u) << 16;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::raw(std::string name, std::string_view payload, std::uint16_t method,
                            std::uint16_t flags) {
  Entry e;
  e.local_name = name;
  e.name = std::move(name);
  e.method = e.local_method = method;
  e.flags = flags;
  e.payload = std::string(payload);
  // Taken over the payload as passed, so for already compressed bytes they describe the compressed
  // form.
  e.crc32 = crc32_of(payload);
  e.uncompressed_size = payload.size();
  e.external_attributes = (S_IFREG | 0644u) << 16;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::zip64(bool on) {
  zip64_ = on;
  return *this;
}

ZipBuilder& ZipBuilder::central_order(std::vector<std::size_t> order) {
  // Holds indexes into the entries in the order they were added, and each must be in range. An
  // entry left out keeps its local header but is not listed; an empty order lists them all.
  central_order_ = std::move(order);
  return *this;
}

std::string ZipBuilder::bytes() const {
  std::string out;
  std::vector<std::uint64_t> offsets;
  // Version 4.5 of the format introduced ZIP64; 2.0 covers Deflate and directories.
  const std::uint16_t needed = zip64_ ? 45 : 20;
  for (const auto& e : entries_) {
    offsets.push_back(out.size());
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, e.flags);
    put16(out, e.local_method);
    put16(out, 0);       // time
    // Year since 1980, month and day are packed as 44 << 9 | 1 << 5 | 1.
    put16(out, 0x5821);  // date: 2024-01-01
    put32(out, e.crc32);
    put32(out, clamp32(e.payload.size(), zip64_));
    put32(out, clamp32(e.uncompressed_size, zip64_));
    put16(out, static_cast<std::uint32_t>(e.local_name.size()));
    // Extra field: 2 bytes of tag, 2 of length and two 8-byte sizes.
    put16(out, zip64_ ? 20 : 0);
    out += e.local_name;
    if (zip64_) {
      put16(out, 0x0001);
      put16(out, 16);
      // The uncompressed size comes first here, the reverse of the header's order.
      put64(out, e.uncompressed_size);
      put64(out, e.payload.size());
    }
    out += e.payload;
  }

  const std::uint64_t cd_offset = out.size();
  std::vector<std::size_t> order = central_order_;
  if (order.empty())
    for (std::size_t i = 0; i < entries_.size(); ++i) order.push_back(i);
  for (const std::size_t i : order) {
    const auto& e = entries_[i];
    put32(out, 0x02014b50);
    put16(out, e.version_made_by);
    put16(out, needed);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, e.crc32);
    put32(out, clamp32(e.payload.size(), zip64_));
    put32(out, clamp32(e.uncompressed_size, zip64_));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    // 28 rather than 20, since the directory's extra field also carries the 8-byte header offset.
    put16(out, zip64_ ? 28 : 0);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external_attributes);
    // Looked up by entry, not by position in `order`, so a shuffled directory still points at the
    // right headers.
    put32(out, clamp32(offsets[i], zip64_));
    out += e.name;
    if (zip64_) {
      put16(out, 0x0001);
      put16(out, 24);
      put64(out, e.uncompressed_size);
      put64(out, e.payload.size());
      put64(out, offsets[i]);
    }
  }
  const std::uint64_t cd_size = out.size() - cd_offset;

  if (zip64_) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // Length of the rest of this record: 2 + 2 + 4 + 4 + 4 * 8 = 44, without the signature and
    // this field.
    put64(out, 44);
    // The high byte 3 means Unix, which makes readers take the upper attribute bits as a mode.
    put16(out, (3 << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, order.size());
    put64(out, order.size());
    put64(out, cd_size);
    put64(out, cd_offset);
    // The locator has a fixed size and sits right before the end record, so a reader can step back
    // to it and find the ZIP64 record.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Counts the directory's entries, which may differ from the number added.
  put16(out, zip64_ ? 0xffff : static_cast<std::uint32_t>(order.size()));
  put16(out, zip64_ ? 0xffff : static_cast<std::uint32_t>(order.size()));
  put32(out, clamp32(cd_size, zip64_));
  put32(out, clamp32(cd_offset, zip64_));
  put16(out, 0);
  return out;
}

void ZipBuilder::write_to(const std::filesystem::path& path) const {
  write_file(path, bytes());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xa5 becomes "a5". A SHA-256 digest gives 64 characters.
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  return sha256_hex(read_file(path));
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // is_directory() follows links, so the second test keeps a link to a directory from being
    // listed with a slash.
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.push_back(std::move(rel));
  }
  // Directory iteration has no fixed order; sorting makes lists comparable. A root that cannot be
  // opened gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace talvor::test

namespace talvor::test {

std::string quoted_overlap_bomb(std::size_t files, std::size_t kernel_bytes) {
  // Laid out as: header 0, quote, header 1, quote, ..., header n-1, kernel.
  // The data of file i starts at its quote: a stored Deflate block (not the
  // last) whose bytes are header i+1, then file i+1's own data, down to the
  // kernel, one Deflate stream of zeros. So file i unpacks to every later
  // header followed by the kernel's output, and all files share one kernel.
  const std::string kernel = deflate_raw(std::string(kernel_bytes, '\0'));
  auto name_of = [](std::size_t i) { return "f" + std::to_string(i); };
  auto header = [](const std::string& name, std::uint32_t crc, std::uint64_t csize,
                   std::uint64_t usize) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 8);
    put16(h, 0);
    put16(h, 0x5821);
    put32(h, crc);
    put32(h, static_cast<std::uint32_t>(csize));
    put32(h, static_cast<std::uint32_t>(usize));
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, 0);
    return h + name;
  };
  struct File {
    std::string header;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
  };
  std::vector<File> built(files);
  // From the last file back, since each header quotes the next one whole.
  built[files - 1].crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(std::string(kernel_bytes, '\0').data()),
            static_cast<uInt>(kernel_bytes)));
  built[files - 1].csize = kernel.size();
  built[files - 1].usize = kernel_bytes;
  built[files - 1].header = header(name_of(files - 1), built[files - 1].crc, built[files - 1].csize,
                                   built[files - 1].usize);
  // Runs from files - 2 down to 0: with three files, i is 1 and then 0. `files` must be at least
  // 1.
  for (std::size_t i = files - 1; i-- > 0;) {
    const File& next = built[i + 1];
    File& f = built[i];
    const uLong quoted = crc32(0, reinterpret_cast<const Bytef*>(next.header.data()),
                               static_cast<uInt>(next.header.size()));
    // Yields the checksum of the quoted header followed by the next file's output, without
    // unpacking anything.
    f.crc = static_cast<std::uint32_t>(crc32_combine(quoted, next.crc, next.usize));
    // A stored block costs 5 bytes before its data: one for the block type and two each for the
    // length and its complement. A quoted 32-byte header thus adds 37 packed and 32 unpacked
    // bytes.
    f.csize = 5 + next.header.size() + next.csize;
    f.usize = next.header.size() + next.usize;
    f.header = header(name_of(i), f.crc, f.csize, f.usize);
  }
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < files; ++i) {
    offsets.push_back(out.size());
    out += built[i].header;
    if (i + 1 < files) {
      const auto len = static_cast<std::uint32_t>(built[i + 1].header.size());
      // A zero byte marks a stored block that is not the last, so decoding continues into the next
      // file's data.
      out += '\0';
      put16(out, len);
      // Deflate wants the length's complement as a check: 32 is followed by 0xffdf.
      put16(out, ~len & 0xffff);
    }
  }
  out += kernel;
  const std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < files; ++i) {
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 20);
    put16(out, 20);
    put16(out, 0);
    put16(out, 8);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, built[i].crc);
    put32(out, static_cast<std::uint32_t>(built[i].csize));
    put32(out, static_cast<std::uint32_t>(built[i].usize));
    put16(out, static_cast<std::uint32_t>(name_of(i).size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, (0100644u) << 16);
    // Points at a header that, from the second file on, also lies inside the earlier files' data.
    put32(out, static_cast<std::uint32_t>(offsets[i]));
    out += name_of(i);
  }
  const std::uint64_t cd_size = out.size() - cd_offset;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // There are no ZIP64 records here, so the count must fit 16 bits, and sizes and offsets 32.
  put16(out, static_cast<std::uint32_t>(files));
  put16(out, static_cast<std::uint32_t>(files));
  put32(out, static_cast<std::uint32_t>(cd_size));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

}  // namespace talvor::test
