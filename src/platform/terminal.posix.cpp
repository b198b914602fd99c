/*
 * Queries the standard descriptors through isatty, TIOCGWINSZ and termios; EchoOff clears ECHO
 * when built and writes the saved settings back when destroyed.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace talvor::platform {

NativeHandle standard_handle(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return STDIN_FILENO;
    case StandardStream::Output:
      return STDOUT_FILENO;
    case StandardStream::Error:
      return STDERR_FILENO;
  }
  return STDERR_FILENO;
}

bool is_terminal(StandardStream stream) {
  return ::isatty(standard_handle(stream)) == 1;
}

std::optional<std::size_t> terminal_columns(StandardStream stream) {
  winsize size{};
  // A terminal may answer the call yet report 0 columns, which counts as not knowing.
  if (::ioctl(standard_handle(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return std::nullopt;
}

struct EchoOff::Saved {
  termios settings{};
};

EchoOff::EchoOff() {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->settings) != 0) return;
  termios quiet = saved->settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // saved_ is filled only once the change succeeded, so after a failure the destructor restores
  // nothing. TCSAFLUSH also discards input typed but not yet read.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

}  // namespace talvor::platform
