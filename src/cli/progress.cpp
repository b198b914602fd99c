#include "cli/progress.h"

#include "install/disk_budget.h"
#include "platform/terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace talvor::app {
namespace {

void print_to_terminal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void TerminalProgress::emit_update_progress(const UpdateProgress& progress) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  samples_.emplace_back(now, progress.downloaded);
  while (samples_.size() > 2 && now - samples_[1].first >= SPEED_WINDOW) samples_.pop_front();
  last_ = progress;
  const bool complete = progress.total && progress.downloaded >= *progress.total;
  if (drawn_ && !complete && now - last_draw_ < REDRAW_INTERVAL) return;
  draw(now);
}

void TerminalProgress::finish() {
  std::lock_guard lock(mutex_);
  if (!drawn_) return;
  draw(Clock::now());
  print_to_terminal("\n");
  drawn_ = false;
}

std::optional<double> TerminalProgress::speed() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_time, first_bytes] = samples_.front();
  const auto& [last_time, last_bytes] = samples_.back();
  const double seconds = std::chrono::duration<double>(last_time - first_time).count();
  if (seconds <= 0.0) return std::nullopt;
  return static_cast<double>(last_bytes - first_bytes) / seconds;
}

void TerminalProgress::draw(Clock::time_point now) {
  const std::size_t columns =
      platform::terminal_columns(platform::StandardStream::Error).value_or(80);
  // One column spare: writing the last one makes some terminals wrap.
  const std::string line = format_progress_line(last_, speed(), columns > 1 ? columns - 1 : 1);
  print_to_terminal("\r" + line + "\x1b[K");
  drawn_ = true;
  last_draw_ = now;
}

// The page's size format; the disk texts of the install module use the same.
std::string format_size(std::uint64_t bytes) {
  return install::format_size(bytes);
}

std::optional<int> download_percent(const UpdateProgress& progress) {
  if (!progress.total || *progress.total == 0) return std::nullopt;
  const auto done = static_cast<unsigned __int128>(progress.downloaded);
  const auto total = static_cast<unsigned __int128>(*progress.total);
  // downloaded × 100 / total, halves up, in exact integers.
  const auto percent = (done * 200 + total) / (total * 2);
  return static_cast<int>(std::min<unsigned __int128>(percent, 100));
}

std::string format_duration(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : duration.count();
  const long long hours = total / 3600;
  const long long minutes = (total / 60) % 60;
  const long long seconds = total % 60;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

std::string format_progress_line(const UpdateProgress& progress,
                                 std::optional<double> bytes_per_second, std::size_t columns) {
  const bool known_total = progress.total && *progress.total > 0;
  const std::string speed = bytes_per_second
                                ? format_size(static_cast<std::uint64_t>(*bytes_per_second)) + "/s"
                                : std::string("--/s");

  std::string details;
  double fraction = 0.0;
  if (known_total) {
    const std::uint64_t total = *progress.total;
    const std::uint64_t done = std::min(progress.downloaded, total);
    fraction = static_cast<double>(done) / static_cast<double>(total);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", download_percent(progress).value_or(0));
    std::string left = "--:--";
    if (done == total) {
      left = format_duration(std::chrono::seconds(0));
    } else if (bytes_per_second && *bytes_per_second > 0.0) {
      const double seconds = static_cast<double>(total - done) / *bytes_per_second;
      if (seconds < 1e7) {
        left = format_duration(std::chrono::seconds(static_cast<long long>(std::ceil(seconds))));
      }
    }
    details = std::string(percent) + "  " + format_size(progress.downloaded) + " / " +
              format_size(total) + "  " + speed + "  " + left + " left";
  } else {
    details = format_size(progress.downloaded) + "  " + speed;
  }

  if (!known_total) return details.substr(0, columns);

  // The bar takes what the details leave, within sensible bounds.
  constexpr std::size_t MAX_BAR = 30;
  constexpr std::size_t MIN_BAR = 10;
  const std::size_t room = columns > details.size() + 3 ? columns - details.size() - 3 : 0;
  const std::size_t width = std::min(MAX_BAR, room);
  if (width < MIN_BAR) return details.substr(0, columns);
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  return bar + details;
}

}  // namespace talvor::app
