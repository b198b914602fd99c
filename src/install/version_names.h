#pragma once

// The names the launcher itself gives below versions/ and tmp/. Only these
// are ever removed there: a player may keep other files beside them, or make
// either folder a link to one that holds other things too.

#include "install/current_install.h"
#include "install/dir_swap.h"  // parked_path

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::install {

enum class VersionsEntry {
  Version,  // "1.2.0": a version directory
  Staging,  // ".1.2.0.staging": a re-install being unpacked
  Parked,   // "1.2.0.parked": the installed copy set aside by a swap
  Foreign,  // any other name: not the launcher's
};

struct VersionsName {
  VersionsEntry kind = VersionsEntry::Foreign;
  std::string version;  // the tag in the name; empty for Foreign
};

// What `name` (one entry of versions/) is by its name alone; the tag in it
// must pass check_version_tag.
VersionsName classify_versions_name(std::string_view name);

// The staging directory of a re-install of `version` below `versions`.
std::filesystem::path staging_path(const std::filesystem::path& versions, std::string_view version);

// Whether `name` (one entry of tmp/) is an archive the download names,
// "Talvor-{tag}.zip".
bool is_archive_name(std::string_view name);

// The names in the download folder `dir` that are archives the launcher
// wrote: regular files named "Talvor-{tag}.zip", sorted. A folder or link of
// that name is not the launcher's.
std::vector<std::string> archives_in(const std::filesystem::path& dir);

// Whether the entry at `path` is a directory itself, not a link to one.
bool is_real_directory(const std::filesystem::path& path);

// The one repair a swap cut short between its two renames needs (a re-install
// where the system cannot exchange two directories in one step): when the
// directory `record` names is missing and its parked copy is there, the copy
// is renamed back. Only for a record naming its own version directory in
// `data_dir`; nothing else is written or removed. True when it renamed.
bool restore_parked_version(const std::filesystem::path& data_dir, const CurrentInstall& record);

}  // namespace talvor::install
