#pragma once

// Giving the disk back: removing old game versions (`prune`) and the whole
// installed game (`uninstall-game`). Neither runs by itself; the command line
// runs them when the player asks.

#include "runtime/file_lock.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::app {

// The launcher lock of the data directory, taken without waiting: held as
// long as the value lives.
struct HeldDataDirLock {
  runtime::FileLock lock;
};

// Takes the lock that update and play hold (see launcher_lock.h) when it is
// free at once. Fails with "another launcher is using this data folder: …"
// when another process holds it, and with "cannot lock the data directory: {}"
// when the lock file cannot be opened or locked.
std::expected<HeldDataDirLock, std::string> try_lock_data_dir(
    const std::filesystem::path& data_dir);

// The space `path` takes on disk, as `du -s` counts it: the allocated blocks
// of it and of everything below it, links not followed, a file with several
// hard links below `path` counted once. Windows counts file sizes. Entries
// that cannot be read count as nothing.
std::uint64_t disk_usage(const std::filesystem::path& path);

// One removal: what it was, relative to the data directory, and the space
// that went with it.
struct Removed {
  std::string name;
  std::uint64_t bytes = 0;
};

// What a removal run did. On a failure the run carries on with the next
// item; the first failure's text is kept.
struct RemovalOutcome {
  std::vector<Removed> removed;
  std::uint64_t freed = 0;
  std::optional<std::string> failure;
};

// Told about each removal as it happens, so a long run shows its progress.
using RemovalNotice = std::function<void(const Removed&)>;

// What prune keeps and removes below versions/.
struct PrunePlan {
  std::vector<std::string> installed;  // the entry the installed version lies in
  std::vector<std::string> kept;       // --keep: newest first
  std::vector<std::string> removed;    // every other entry the launcher made, by name
  std::vector<std::string> left;       // entries not the launcher's, never removed
};

// Refuses (with the text to show) when current.json is missing or
// unreadable, or when its install_path lies in no entry of versions/.
// Version directories (names that are version tags) are ordered newest first
// for `keep`; staging and parked directories (leftovers of an interrupted
// re-install) are never kept. Anything else in versions/ (a player's file or
// folder, a link, a file with a version's name) is left where it is.
std::expected<PrunePlan, std::string> plan_prune(const std::filesystem::path& data_dir,
                                                 std::size_t keep);

// Removes what the plan names, each entry of versions/ as a whole.
RemovalOutcome prune_versions(const std::filesystem::path& data_dir, const PrunePlan& plan,
                              const RemovalNotice& notice);

struct UninstallOptions {
  bool forget_key = false;
};

// What uninstall-game removes, in the order it removes it: the invite key
// (with forget_key), current.json, each version, staging and parked directory
// and then versions/ itself, the download area, the launcher's own Wine prefix
// (wine/) and Wine's logs. Only what exists is listed; names are relative to
// the data directory. Where versions/ or tmp/ is a link, the link stays and
// only the launcher's own entries in the folder it points to are listed;
// versions/ itself goes only once nothing else is left in it.
std::vector<std::string> plan_uninstall(const std::filesystem::path& data_dir,
                                        const UninstallOptions& options);

// The entries of versions/ that prune and uninstall-game leave, not being
// the launcher's, by name.
std::vector<std::string> foreign_versions_entries(const std::filesystem::path& data_dir);

// The one line that tells what a removal run left in versions/, or none when
// it left nothing there.
std::optional<std::string> left_line(const std::vector<std::string>& left);
RemovalOutcome uninstall_game(const std::filesystem::path& data_dir,
                              const std::vector<std::string>& plan, const RemovalNotice& notice);

}  // namespace talvor::app
