#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace talvor::install {

// What every write of the install store leaves free on the data directory's
// file system: a download or an unpack that would eat into it stops, so no
// archive and no host can fill the disk the rest of the system lives on.
inline constexpr std::uint64_t kDiskReserve = std::uint64_t{256} << 20;
// The same for inodes, where the file system has a fixed number of them: an
// archive of many small entries could otherwise take the last ones, and
// nothing on that disk could create a file any more.
inline constexpr std::uint64_t kInodeReserve = 1024;

// Sizes as the launcher page writes them: whole KB below 1 MiB, then MB and
// GB with one decimal, powers of two, halves rounded up.
std::string format_size(std::uint64_t bytes);

// "not enough disk space: needs {}, {} free, of which the launcher keeps {}
// free": what the operation needs in all, what the file system has free for
// it, and the reserve within that free space (the clause left out when there
// is none), so that the player can tell how much to clear.
std::string not_enough_space(std::uint64_t needs, std::uint64_t free, std::uint64_t reserve);
// The same in inodes, one per file, folder or link.
std::string not_enough_inodes(std::uint64_t needs, std::uint64_t free, std::uint64_t reserve);

// A running account of one operation's writes against the free space less
// the reserve. The file system is asked again only when the bytes taken since
// the last answer would go past it, or after every `kRecheckBytes` taken, so
// that space freed or taken by others meanwhile counts, at a cost of a few
// calls per operation. A file system that cannot tell its free space (see
// free_space.h) refuses nothing.
class DiskBudget {
 public:
  static constexpr std::uint64_t kRecheckBytes = std::uint64_t{64} << 20;

  DiskBudget(std::filesystem::path where, std::uint64_t reserve,
             std::uint64_t inode_reserve = kInodeReserve)
      : where_(std::move(where)), reserve_(reserve), inode_reserve_(inode_reserve) {}

  // Asks the file system.
  void measure();
  // Whether `bytes` more fit what the last answer allows, without asking.
  bool fits_known(std::uint64_t bytes) const;
  // Takes `bytes`, asking the file system again when needed. Fails with
  // the shortfall.
  std::optional<std::string> take(std::uint64_t bytes);
  // Counts `bytes` as taken without any check (after fits_known).
  void charge(std::uint64_t bytes);
  // The refusal of `bytes` more: what the operation needs in all (taken so
  // far and these bytes) against what was free for it in all.
  std::string shortfall(std::uint64_t bytes) const;

  // The refusal of `count` new files, folders and links against the inodes
  // free at the last answer less their reserve; empty when they fit or the
  // file system cannot tell.
  std::string refuse_inodes(std::uint64_t count) const;

  std::uint64_t taken() const { return taken_; }

 private:
  std::optional<std::uint64_t> usable() const;

  std::filesystem::path where_;
  std::uint64_t reserve_;
  std::uint64_t inode_reserve_;
  std::optional<std::uint64_t> free_;         // bytes, at the last measure
  std::optional<std::uint64_t> free_inodes_;  // at the last measure
  std::uint64_t since_measure_ = 0;
  std::uint64_t taken_ = 0;
};

namespace testing {
// Puts `probe` in place of the file system's answer for the free bytes
// (before the reserve is taken off); nullptr restores it. For machines where
// a small file system cannot be mounted.
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path& path);
void set_free_space_probe(FreeSpaceProbe probe);
}  // namespace testing

}  // namespace talvor::install
