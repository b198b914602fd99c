/*
 * Keeps a running count of an operation's writes and compares it with the free space last read,
 * less a reserve. measure() refreshes that reading and restarts the count; take() checks, measures
 * again only when the check fails, then charges. A first measure() has to come before the checks,
 * since a budget without a reading refuses nothing.
 */
#include "install/disk_budget.h"

#include <atomic>
#include <cstdio>
#include <system_error>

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

std::string not_enough_space(std::uint64_t needs, std::uint64_t free) {
  return "not enough disk space: needs " + format_size(needs) + ", " + format_size(free) + " free";
}

std::optional<std::uint64_t> usable_space(const std::filesystem::path& path,
                                          std::uint64_t reserve) {
  std::optional<std::uint64_t> available;
  if (const auto probe = g_probe.load()) {
    available = probe(path);
  } else {
    std::error_code ec;
    const auto info = std::filesystem::space(path, ec);
    // std::filesystem::space sets a field it cannot determine to -1, which would otherwise read as
    // vast free space.
    if (!ec && info.available != static_cast<std::uintmax_t>(-1)) available = info.available;
  }
  if (!available) return std::nullopt;
  return *available > reserve ? *available - reserve : 0;
}

void DiskBudget::measure() {
  usable_ = usable_space(where_, reserve_);
  // The new reading already reflects writes that reached the file system, so keeping the old count
  // would charge them twice.
  since_measure_ = 0;
}

bool DiskBudget::fits_known(std::uint64_t bytes) const {
  if (!usable_) return true;
  // Comparing bytes with *usable_ first keeps the subtraction from wrapping. Reaching
  // kRecheckBytes also gives false, even with room left, which makes take() measure again.
  return since_measure_ < kRecheckBytes && bytes <= *usable_ && since_measure_ <= *usable_ - bytes;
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
  const std::uint64_t left = usable_ && *usable_ > since_measure_ ? *usable_ - since_measure_ : 0;
  // With 100 taken, 20 left and 50 asked, this reports 150 needed against 120 free.
  return not_enough_space(taken_ + bytes, taken_ + left);
}

namespace testing {
void set_free_space_probe(FreeSpaceProbe probe) {
  g_probe.store(probe);
}
}  // namespace testing

}  // namespace talvor::install
