#pragma once

#include "app/commands.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace talvor::app {

// Sizes as the launcher page writes them: whole KB below 1 MiB, then MB and
// GB with one decimal; halves round up.
std::string format_size(std::uint64_t bytes);

// The whole percent of the download, halves up and at most 100, as the page
// shows it; none while the total is unknown (or zero).
std::optional<int> download_percent(const UpdateProgress& progress);

// "0:42", or "1:02:03" past an hour.
std::string format_duration(std::chrono::seconds duration);

// One line of the terminal progress bar: bar and percentage when the total is
// known, sizes, speed and time left; at most `columns` characters.
std::string format_progress_line(const UpdateProgress& progress,
                                 std::optional<double> bytes_per_second, std::size_t columns);

// Draws the download on the terminal's standard error. Called from the update
// task's thread, one call per received piece; redraws are limited so a fast
// download does not spend its time repainting.
class TerminalProgress final : public ProgressEmitter {
 public:
  // A disabled progress draws nothing.
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}

  void emit_update_progress(const UpdateProgress& progress) override;

  // Ends the bar's line so whatever follows starts on a fresh one.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
  static constexpr std::chrono::seconds SPEED_WINDOW{3};

  std::optional<double> speed() const;
  void draw(Clock::time_point now);

  const bool enabled_;
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  UpdateProgress last_;
  bool drawn_ = false;
  Clock::time_point last_draw_;
};

}  // namespace talvor::app
