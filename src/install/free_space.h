#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace talvor::install {

// What the file system holding a path has left for an unprivileged writer.
// Each figure is none where the file system cannot tell: one that reports no
// size at all (ramfs and some FUSE systems report zero blocks) or no fixed
// number of inodes (btrfs, ramfs, tmpfs with nr_inodes=0, every Windows
// volume). Where it cannot tell, only real write errors stop a write.
struct FreeSpace {
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> inodes;  // files, directories and links it may still create
};

// Asks the system; both none when it does not answer.
FreeSpace query_free_space(const std::filesystem::path& path);

}  // namespace talvor::install
