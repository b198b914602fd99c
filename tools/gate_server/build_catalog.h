#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvor::gate_server {

struct Build {
  std::string file_name;
  std::string version;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

// The Talvor-<version>.zip files of the builds folder, looked at again on
// every call.
class BuildCatalog {
 public:
  explicit BuildCatalog(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // All usable builds in the folder right now. Digests are remembered per
  // file as long as its size and modification time stay the same.
  std::vector<Build> scan(std::string& error);

  // The newest by version order; equivalent tags pick one by file name.
  std::optional<Build> newest(std::string& error);

  std::optional<Build> find(const std::string& file_name, std::string& error);

 private:
  struct Cached {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256;
  };
  static std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

}  // namespace talvor::gate_server
