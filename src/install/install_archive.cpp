#include "gate/version_tag.h"
#include "install/archive.h"
#include "install/current_install.h"
#include "install/digest.h"
#include "install/dir_swap.h"
#include "install/remove_tree.h"
#include "install/version_names.h"
#include "install/zip_extract.h"
#include "platform/file_io.h"

#include <optional>
#include <vector>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;

// Leftovers of re-installs that were interrupted. A re-install unpacks into
// a staging directory and swaps it with the version directory; where the file
// system cannot exchange two directories in one step, the installed copy is
// first parked as "{version}.parked", so a swap killed half-way leaves the
// current version's directory missing and its complete copy parked. That copy
// is moved back; every other staging or parked directory is removed.
std::error_code recover_interrupted_swaps(const fs::path& versions,
                                          const std::optional<CurrentInstall>& current) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    leftovers.push_back(it->path());
  for (const fs::path& path : leftovers) {
    // Only the launcher's own names: a player's "notes.parked" stays.
    const VersionsName name = classify_versions_name(platform::utf8_of(path.filename()));
    if (name.kind == VersionsEntry::Staging) {
      remove_tree(path);
    } else if (name.kind == VersionsEntry::Parked) {
      const std::string& version = name.version;
      const fs::path home = versions / version;
      std::error_code missing;
      // Only a real directory goes back: a link the player named so stays
      // where it is.
      if (current && current->version == version && is_real_directory(path) &&
          !fs::exists(fs::symlink_status(home, missing))) {
        if (fs::rename(path, home, ec); ec) return ec;
      } else {
        remove_tree(path);
      }
    }
  }
  return {};
}

std::unexpected<InstallError> io_error(const std::error_code& ec) {
  return std::unexpected(InstallError::io(ec.message()));
}

std::unexpected<InstallError> io_error(const platform::OsError& error) {
  return std::unexpected(InstallError::io(error.text));
}

}  // namespace

std::expected<fs::path, InstallError> install_archive(const fs::path& data_dir,
                                                      const fs::path& archive,
                                                      std::string_view expected_sha256,
                                                      std::string_view version,
                                                      std::uint64_t disk_reserve) {
  if (auto tag = gate::check_version_tag(version); !tag) {
    return std::unexpected(InstallError::invalid_version_tag(tag.error().text()));
  }

  // One open file serves both the digest and the unpacking, so the bytes
  // unpacked are the bytes that were verified.
  const auto file = platform::open_file(archive, platform::OpenFor::Read);
  if (!file) return std::unexpected(InstallError::io(file.error().text));
  const platform::NativeHandle fd = file->get();
  if (auto verified = verify_open_archive(fd, expected_sha256); !verified)
    return std::unexpected(verified.error());

  const fs::path versions = versions_dir(data_dir);
  const fs::path target = version_dir(data_dir, version);
  std::error_code ec;
  const auto current = read_current_install(data_dir);
  if (auto recovered = recover_interrupted_swaps(versions, current)) return io_error(recovered);

  // Re-installing the version in use: deleting its directory first would
  // leave the record pointing at a broken game if unpacking failed, so the
  // new copy is unpacked beside it and swapped in only once it is complete.
  const bool replaces_current =
      current && current->version == version && fs::is_directory(target, ec);
  ExtractOptions options;
  options.disk_reserve = disk_reserve;

  if (!replaces_current) {
    if (fs::exists(target, ec)) {
      if (auto removed = remove_tree(target)) return io_error(removed);
    }
    if (fs::create_directories(target, ec); ec) return io_error(ec);
    // Nothing names this directory yet: a failed unpack takes back the
    // space it used rather than leave it for a version that may never come.
    if (auto unpacked = zip_extract(fd, target, options); !unpacked) {
      remove_tree(target);
      return std::unexpected(InstallError::unpack(unpacked.error()));
    }
    if (auto synced = platform::sync_file_system(target); !synced) return io_error(synced.error());
  } else {
    const fs::path staging = staging_path(versions, version);
    if (fs::exists(staging, ec)) {
      if (auto removed = remove_tree(staging)) return io_error(removed);
    }
    if (fs::create_directories(staging, ec); ec) return io_error(ec);
    if (auto unpacked = zip_extract(fd, staging, options); !unpacked) {
      remove_tree(staging);
      return std::unexpected(InstallError::unpack(unpacked.error()));
    }
    if (auto synced = platform::sync_file_system(staging); !synced) {
      remove_tree(staging);
      return io_error(synced.error());
    }
    if (auto swapped = exchange_directories(staging, target)) {
      remove_tree(staging);
      return io_error(swapped);
    }
    // The exchange reaches the disk before the previous copy's files are
    // removed: otherwise a power cut could keep their removal and lose the
    // exchange, leaving the record's directory with files missing.
    if (auto synced = platform::sync_directory(versions); !synced) return io_error(synced.error());
    remove_tree(staging);  // now the previous copy; a leftover goes next time
  }

  if (auto written = write_current_install(
          data_dir, CurrentInstall{std::string(version), platform::utf8_of(target)});
      !written)
    return std::unexpected(written.error());
  return target;
}

}  // namespace talvor::install
