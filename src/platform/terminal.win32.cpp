/*
 * Answers the terminal questions through the console API, where a failing call on a stream's
 * handle means it is no console. EchoOff keeps the input mode it found and sets it again at the
 * end.
 */
#include "platform/terminal.h"

#include <windows.h>

namespace talvor::platform {

NativeHandle standard_handle(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case StandardStream::Output:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::Error:
      return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

// A console answers GetConsoleMode; files and pipes do not.
bool is_terminal(StandardStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(standard_handle(stream), &mode) != 0;
}

std::optional<std::size_t> terminal_columns(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(standard_handle(stream), &info)) return std::nullopt;
  // Measures the visible window, not the screen buffer, which can be wider. Both edges are
  // inclusive, hence the + 1: Left 0 and Right 79 give 80 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

struct EchoOff::Saved {
  DWORD mode = 0;
};

EchoOff::EchoOff() {
  auto saved = std::make_unique<Saved>();
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!::GetConsoleMode(input, &saved->mode)) return;
  // Only the echo bit is cleared; the other input flags stay as found. saved_ remains null on
  // failure, so the destructor then leaves the mode alone.
  if (::SetConsoleMode(input, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
    saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (saved_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

}  // namespace talvor::platform
