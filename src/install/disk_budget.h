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

// Sizes as the launcher page writes them: whole KB below 1 MiB, then MB and
// GB with one decimal, powers of two, halves rounded up.
std::string format_size(std::uint64_t bytes);

// "not enough disk space: needs {}, {} free".
std::string not_enough_space(std::uint64_t needs, std::uint64_t free);

// The bytes an unprivileged writer may still put on the file system holding
// `path`, less `reserve` (0 when less than that is free). None when the
// system cannot tell; writing is then bounded by the disk alone.
std::optional<std::uint64_t> usable_space(const std::filesystem::path& path, std::uint64_t reserve);

// A running account of one operation's writes against the usable space. The
// file system is asked again only when the bytes taken since the last answer
// would go past it, or after every `kRecheckBytes` taken, so that space freed
// or taken by others meanwhile counts, at a cost of a few calls per operation.
class DiskBudget {
 public:
  static constexpr std::uint64_t kRecheckBytes = std::uint64_t{64} << 20;

  DiskBudget(std::filesystem::path where, std::uint64_t reserve)
      : where_(std::move(where)), reserve_(reserve) {}

  // Asks the file system; none when it cannot tell (nothing is then refused).
  void measure();
  // Whether `bytes` more fit what the last answer allows, without asking.
  bool fits_known(std::uint64_t bytes) const;
  // Takes `bytes`, asking the file system again when needed. Fails with
  // not_enough_space: what the operation needs in all (taken so far and
  // these bytes) against what it could have in all.
  std::optional<std::string> take(std::uint64_t bytes);
  // Counts `bytes` as taken without any check (after fits_known).
  void charge(std::uint64_t bytes);
  // The refusal of `bytes` more: what the operation needs in all (taken so
  // far and these bytes) against what it could have had in all.
  std::string shortfall(std::uint64_t bytes) const;

  std::uint64_t taken() const { return taken_; }
  const std::optional<std::uint64_t>& usable() const { return usable_; }

 private:
  std::filesystem::path where_;
  std::uint64_t reserve_;
  std::optional<std::uint64_t> usable_;  // at the last measure
  std::uint64_t since_measure_ = 0;
  std::uint64_t taken_ = 0;
};

namespace testing {
// Puts `probe` in place of the file system's answer for usable_space (free
// bytes before the reserve is taken off); nullptr restores it. For machines
// where a small file system cannot be mounted.
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path& path);
void set_free_space_probe(FreeSpaceProbe probe);
}  // namespace testing

}  // namespace talvor::install
