#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace talvor::test {

// A tiny tmpfs mounted on a fresh directory, to run out of space for real.
// Mounting needs privileges the machine may not grant; then `error()` says why.
class SmallDisk {
 public:
  // `extra` adds mount options ("nr_inodes=64", say).
  SmallDisk(std::filesystem::path where, std::size_t bytes, const std::string& extra = {})
      : path_(std::move(where)) {
    std::filesystem::create_directories(path_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (!extra.empty()) options += "," + extra;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // What an unprivileged writer may still put on it, in bytes.
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace talvor::test

#define TALVOR_REQUIRE_SMALL_DISK(disk)                                             \
  do {                                                                              \
    if (!(disk).mounted())                                                          \
      GTEST_SKIP() << "cannot mount a small tmpfs to fill up (" << (disk).error()   \
                   << "); running out of disk space is not tested on this machine"; \
  } while (0)
