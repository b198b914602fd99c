#pragma once

#include "platform/unique_fd.h"

#include <cstddef>

namespace talvor::platform::faults {

// Stands in for the system's write call, so a test can make writes fail
// (no space left) or be interrupted. Returns the bytes written, or -1 with
// errno set, as write(2) does.
using WriteCall = long (*)(NativeHandle file, const void* bytes, std::size_t size);

// Puts `call` in place of the system's write for every write_all of this
// process; nullptr restores the system's.
void set_write_call(WriteCall call);

}  // namespace talvor::platform::faults
