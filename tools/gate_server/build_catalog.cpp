/*
 * Lists the Talvor-<version>.zip files in the builds folder with their sizes and SHA-256 hashes,
 * and picks the newest or a named one. Both lookups go through scan, which reads the folder anew
 * each time but hashes a file again only when its size or modification time has changed.
 */
#include "build_catalog.h"

#include "file_digest.h"
#include "version_order.h"

#include <algorithm>
#include <iostream>
#include <system_error>

namespace talvor::gate_server {

namespace fs = std::filesystem;

// The lock is held while hashing too, so calls take turns on cache_. When reading breaks off
// midway, the builds found so far are returned and error is set as well.
std::vector<Build> BuildCatalog::scan(std::string& error) {
  std::lock_guard lock(mutex_);
  std::vector<Build> builds;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    error = "cannot read the builds folder " + dir_.string() + ": " + ec.message();
    return builds;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with("Talvor-") || !name.ends_with(".zip")) continue;
    // Cuts off 7 characters in front and 4 behind: Talvor-1.2.0.zip has 16, which leaves the 5 of
    // "1.2.0".
    std::string version = name.substr(7, name.size() - 7 - 4);
    if (!is_version_tag(version)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A new name gets an empty entry, whose empty hash forces the first hashing.
    auto& cached = cache_[name];
    if (cached.sha256.empty() || cached.size != static_cast<std::uint64_t>(st.st_size) ||
        cached.mtime_ns != mtime_ns(st)) {
      std::string hash_error;
      auto hash = sha256_hex_of_file(it->path(), hash_error);
      if (!hash) {
        std::cerr << "talvor-gate-server: skipping " << name << ": " << hash_error << "\n";
        // This ends the life of the reference cached, so the loop must move on at once.
        cache_.erase(name);
        continue;
      }
      cached = {static_cast<std::uint64_t>(st.st_size), mtime_ns(st), *hash};
    }
    builds.push_back({name, version, it->path(), cached.size, cached.sha256});
  }
  if (ec) error = "cannot read the builds folder " + dir_.string() + ": " + ec.message();
  return builds;
}

std::optional<Build> BuildCatalog::newest(std::string& error) {
  auto builds = scan(error);
  if (builds.empty()) {
    if (error.empty()) error = "no Talvor-<version>.zip in " + dir_.string();
    return std::nullopt;
  }
  return *std::max_element(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
    auto ca = version_components(a.version);
    auto cb = version_components(b.version);
    if (ca != cb) return ca < cb;
    return a.file_name < b.file_name;  // equivalent tags: any fixed choice
  });
}

std::optional<Build> BuildCatalog::find(const std::string& file_name, std::string& error) {
  for (auto& build : scan(error)) {
    if (build.file_name == file_name) return build;
  }
  return std::nullopt;
}

}  // namespace talvor::gate_server
