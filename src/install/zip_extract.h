#pragma once

#include "install/disk_budget.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace talvor::install {

struct ExtractOptions {
  // Archives whose entries add up to at least this many bytes, and whose
  // entries cannot interfere with each other, are extracted by several
  // threads at once (one per core, at most max_threads), with the same
  // outcome as one thread going through them in order.
  std::uint64_t parallel_from_bytes = 64ull << 20;
  unsigned max_threads = 4;
  // Left free on the target's file system: entries whose recorded sizes add
  // up to more than the free space less this are refused before anything is
  // written, and unpacking stops before it would eat into it.
  std::uint64_t disk_reserve = kDiskReserve;
  // The same in inodes, where the file system has a fixed number: an archive
  // of more entries than the free inodes less this is refused before
  // anything is written.
  std::uint64_t inode_reserve = kInodeReserve;
};

// Extracts every entry of the ZIP archive open at `fd` into the existing
// directory `target`, in central-directory order (of two entries with one
// name, the one listed later wins). Names that leave the directory, paths
// through links, links that lead out of it, encrypted entries and methods
// other than stored and Deflate are refused. Fails with the ZIP reader's text
// (see zip_error) at the first failing entry; the entries before it stay,
// none after it is written. Time and memory grow with the size of the
// central directory and of the data, never faster.
std::expected<void, std::string> zip_extract(platform::NativeHandle fd,
                                             const std::filesystem::path& target,
                                             const ExtractOptions& options = {});

}  // namespace talvor::install
