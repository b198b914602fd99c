#include "install/disk_budget.h"

#include "install/free_space.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace talvor::install {
namespace {

std::atomic<testing::FreeSpaceProbe> g_probe{nullptr};

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024;
  constexpr std::uint64_t MIB = KIB * 1024;
  constexpr std::uint64_t GIB = MIB * 1024;
  char text[48];
  if (bytes < MIB) {
    std::snprintf(text, sizeof text, "%llu KB",
                  static_cast<unsigned long long>((bytes + 512) / KIB));
    return text;
  }
  // 1310720 bytes give 10 + 3 = 13 tenths, printed as "1.3 MB".
  const std::uint64_t unit = bytes < GIB ? MIB : GIB;
  // In whole numbers, so that a true half rounds up as on the page rather
  // than to even as printf would.
  const std::uint64_t tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
  std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10), bytes < GIB ? "MB" : "GB");
  return text;
}

std::string not_enough_space(std::uint64_t needs, std::uint64_t free, std::uint64_t reserve) {
  std::string text =
      "not enough disk space: needs " + format_size(needs) + ", " + format_size(free) + " free";
  if (reserve != 0) text += ", of which the launcher keeps " + format_size(reserve) + " free";
  return text;
}

std::string not_enough_inodes(std::uint64_t needs, std::uint64_t free, std::uint64_t reserve) {
  std::string text = "not enough disk space: needs " + std::to_string(needs) +
                     " inodes (one per file or folder), " + std::to_string(free) + " free";
  if (reserve != 0) text += ", of which the launcher keeps " + std::to_string(reserve) + " free";
  return text;
}

void DiskBudget::measure() {
  const FreeSpace space = query_free_space(where_);
  if (const auto probe = g_probe.load())
    free_ = probe(where_);
  else
    free_ = space.bytes;
  free_inodes_ = space.inodes;
  since_measure_ = 0;
}

std::optional<std::uint64_t> DiskBudget::usable() const {
  if (!free_) return std::nullopt;
  return *free_ > reserve_ ? *free_ - reserve_ : 0;
}

bool DiskBudget::fits_known(std::uint64_t bytes) const {
  const auto usable_now = usable();
  if (!usable_now) return true;
  return since_measure_ < kRecheckBytes && bytes <= *usable_now &&
         since_measure_ <= *usable_now - bytes;
}

std::optional<std::string> DiskBudget::take(std::uint64_t bytes) {
  if (!fits_known(bytes)) {
    measure();
    if (!fits_known(bytes)) return shortfall(bytes);
  }
  charge(bytes);
  return std::nullopt;
}

void DiskBudget::charge(std::uint64_t bytes) {
  since_measure_ += bytes;
  taken_ += bytes;
}

std::string DiskBudget::shortfall(std::uint64_t bytes) const {
  // What was free for this operation in all: what it wrote since it started,
  // and what is still free of the last answer once the writes counted since
  // then are taken off.
  const std::uint64_t free = free_.value_or(0);
  const std::uint64_t left = free > since_measure_ ? free - since_measure_ : 0;
  return not_enough_space(taken_ + bytes, taken_ + left, reserve_);
}

std::string DiskBudget::refuse_inodes(std::uint64_t count) const {
  if (!free_inodes_) return {};
  const std::uint64_t usable_now =
      *free_inodes_ > inode_reserve_ ? *free_inodes_ - inode_reserve_ : 0;
  if (count <= usable_now) return {};
  return not_enough_inodes(count, *free_inodes_, inode_reserve_);
}

namespace testing {
void set_free_space_probe(FreeSpaceProbe probe) {
  g_probe.store(probe);
}
}  // namespace testing

}  // namespace talvor::install
