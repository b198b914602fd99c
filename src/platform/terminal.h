#pragma once

#include "platform/unique_fd.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace talvor::platform {

enum class StandardStream { Input, Output, Error };

// The open file behind a standard stream.
NativeHandle standard_handle(StandardStream stream);

// Whether the stream is a terminal.
bool is_terminal(StandardStream stream);

// The width of the terminal the stream writes to, in columns; none when it
// is no terminal or does not say.
std::optional<std::size_t> terminal_columns(StandardStream stream);

// Turns echo off on the terminal of standard input for as long as it lives,
// then puts back the settings it found. Does nothing when standard input is
// no terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace talvor::platform
