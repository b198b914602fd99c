#pragma once

#include <utility>

namespace talvor::platform {

#ifdef _WIN32
// The system's name for an open file: a HANDLE on Windows, where
// INVALID_HANDLE_VALUE stands for none.
using NativeHandle = void*;
inline NativeHandle const kNoHandle = reinterpret_cast<void*>(static_cast<long long>(-1));
#else
// The system's name for an open file: a descriptor here.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// Closes `handle`, ignoring what the system says (see close_file in
// file_io.h for a close whose outcome matters).
void close_handle(NativeHandle handle) noexcept;

// Owns one open file and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(NativeHandle fd = kNoHandle) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, kNoHandle)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, kNoHandle);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  NativeHandle get() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  NativeHandle release() { return std::exchange(fd_, kNoHandle); }
  void reset(NativeHandle fd = kNoHandle) {
    if (fd_ != kNoHandle) close_handle(fd_);
    fd_ = fd;
  }

 private:
  NativeHandle fd_;
};

}  // namespace talvor::platform
