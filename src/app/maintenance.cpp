#include "app/maintenance.h"

#include "app/launcher_lock.h"
#include "game/wine_launch.h"
#include "gate/version_tag.h"
#include "install/current_install.h"
#include "install/remove_tree.h"
#include "install/version_names.h"
#include "platform/file_io.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

// The path with links and dot components resolved as far as it exists; the
// plain absolute form when even that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (!ec) return real;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// Whether `inner` is `outer` or lies below it, compared by components.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    // A trailing separator reads as an empty last component.
    if (out->empty() && std::next(out) == outer.end()) break;
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

bool path_lies_in(const fs::path& inner, const fs::path& outer) {
  return lies_in(inner.lexically_normal(), outer.lexically_normal()) ||
         lies_in(resolved(inner), resolved(outer));
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(platform::utf8_of(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes `relative` below `data_dir` as a whole and records what it gave
// back; on a failure, the text and whatever part did go.
bool remove_one(const fs::path& data_dir, const std::string& relative, RemovalOutcome& outcome,
                const RemovalNotice& notice) {
  const fs::path path = data_dir / platform::path_from_utf8(relative);
  const std::uint64_t before = disk_usage(path);
  if (const std::error_code ec = install::remove_tree(path)) {
    const std::uint64_t after = entry_exists(path) ? disk_usage(path) : 0;
    outcome.freed += before > after ? before - after : 0;
    if (!outcome.failure) outcome.failure = "cannot remove " + relative + ": " + ec.message();
    return false;
  }
  Removed removed{relative, before};
  outcome.freed += before;
  if (notice) notice(removed);
  outcome.removed.push_back(std::move(removed));
  return true;
}

constexpr std::string_view VERSIONS = "versions";
constexpr std::string_view DOWNLOADS = "tmp";

// What the entry `name` at `path` in versions/ is to the launcher: one of
// its own kinds only when the name is one it gives and the entry is a
// directory itself (a link of such a name is the player's).
install::VersionsEntry launchers_entry(const fs::path& path, std::string_view name) {
  const install::VersionsName kind = install::classify_versions_name(name);
  if (kind.kind == install::VersionsEntry::Foreign || !install::is_real_directory(path))
    return install::VersionsEntry::Foreign;
  return kind.kind;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// How many names left_line shows before it counts the rest.
constexpr std::size_t SHOWN_LEFT = 5;

}  // namespace

std::expected<HeldDataDirLock, std::string> try_lock_data_dir(const fs::path& data_dir) {
  auto locked = runtime::try_lock_file(data_dir / LAUNCHER_LOCK_FILE);
  if (!locked) return std::unexpected("cannot lock the data directory: " + locked.error());
  if (!*locked) {
    return std::unexpected(std::string(
        "another launcher is using this data folder (an update or a game start); try again when "
        "it has finished"));
  }
  return HeldDataDirLock{std::move(**locked)};
}

std::expected<PrunePlan, std::string> plan_prune(const fs::path& data_dir, std::size_t keep) {
  const auto current = install::read_current_install(data_dir);
  if (!current) {
    return std::unexpected(
        std::string("nothing removed: current.json is missing or unreadable, so the installed "
                    "version is unknown"));
  }
  const fs::path versions = install::versions_dir(data_dir);
  const fs::path installed = platform::path_from_utf8(current->install_path);

  PrunePlan plan;
  std::vector<std::string> tags;
  for (std::string& name : entry_names(versions)) {
    const fs::path path = versions / platform::path_from_utf8(name);
    if (path_lies_in(installed, path)) {
      plan.installed.push_back(std::move(name));
      continue;
    }
    switch (launchers_entry(path, name)) {
      case install::VersionsEntry::Version:
        tags.push_back(std::move(name));
        break;
      case install::VersionsEntry::Staging:
      case install::VersionsEntry::Parked:
        // A leftover of a re-install cut short.
        plan.removed.push_back(std::move(name));
        break;
      case install::VersionsEntry::Foreign:
        plan.left.push_back(std::move(name));
        break;
    }
  }
  if (plan.installed.empty()) {
    return std::unexpected("nothing removed: the installed version's folder " +
                           current->install_path + " is not in " + platform::utf8_of(versions));
  }
  std::stable_sort(tags.begin(), tags.end(),
                   [](const std::string& a, const std::string& b) { return gate::is_newer(a, b); });
  for (std::string& tag : tags) {
    (plan.kept.size() < keep ? plan.kept : plan.removed).push_back(std::move(tag));
  }
  std::sort(plan.removed.begin(), plan.removed.end());
  return plan;
}

RemovalOutcome prune_versions(const fs::path& data_dir, const PrunePlan& plan,
                              const RemovalNotice& notice) {
  RemovalOutcome outcome;
  for (const std::string& name : plan.removed) {
    remove_one(data_dir, std::string(VERSIONS) + "/" + name, outcome, notice);
  }
  return outcome;
}

std::vector<std::string> plan_uninstall(const fs::path& data_dir, const UninstallOptions& options) {
  std::vector<std::string> plan;
  auto add = [&](std::string name) {
    if (entry_exists(data_dir / platform::path_from_utf8(name))) plan.push_back(std::move(name));
  };
  if (options.forget_key) add("invite_key");
  add("current.json");
  add("current.json.tmp");
  const fs::path versions = install::versions_dir(data_dir);
  for (const std::string& name : entry_names(versions)) {
    if (launchers_entry(versions / platform::path_from_utf8(name), name) !=
        install::VersionsEntry::Foreign)
      plan.push_back(std::string(VERSIONS) + "/" + name);
  }
  // A link in place of versions/ or tmp/ is the player's, and so is the
  // folder it points to: only the launcher's names go there.
  if (install::is_real_directory(versions)) plan.push_back(std::string(VERSIONS));
  const fs::path downloads = install::download_dir(data_dir);
  if (is_link(downloads)) {
    for (const std::string& name : install::archives_in(downloads))
      plan.push_back(std::string(DOWNLOADS) + "/" + name);
  } else {
    add(std::string(DOWNLOADS));
  }
  add("wine");
  add(std::string(WINE_LOG_NAME));
  add(std::string(WINE_PREVIOUS_LOG_NAME));
  return plan;
}

RemovalOutcome uninstall_game(const fs::path& data_dir, const std::vector<std::string>& plan,
                              const RemovalNotice& notice) {
  RemovalOutcome outcome;
  for (const std::string& name : plan) {
    // versions/ goes only once empty: what the player keeps there stays.
    if (name == VERSIONS) {
      std::error_code ec;
      if (!fs::is_empty(data_dir / VERSIONS, ec) || ec) continue;
    }
    const bool removed = remove_one(data_dir, name, outcome, notice);
    // The key and the record go before anything else, so that a run cut
    // short never leaves a record naming a half-removed version; when one of
    // them stays, nothing after it is touched.
    if (!removed && (name == "invite_key" || name == "current.json")) break;
  }
  return outcome;
}

std::vector<std::string> foreign_versions_entries(const fs::path& data_dir) {
  std::vector<std::string> left;
  const fs::path versions = install::versions_dir(data_dir);
  for (std::string& name : entry_names(versions)) {
    if (launchers_entry(versions / platform::path_from_utf8(name), name) ==
        install::VersionsEntry::Foreign)
      left.push_back(std::move(name));
  }
  return left;
}

std::optional<std::string> left_line(const std::vector<std::string>& left) {
  if (left.empty()) return std::nullopt;
  std::string line = "left in versions, not made by the launcher: ";
  for (std::size_t i = 0; i < left.size() && i < SHOWN_LEFT; ++i) {
    if (i > 0) line += ", ";
    line += left[i];
  }
  if (left.size() > SHOWN_LEFT)
    line += " and " + std::to_string(left.size() - SHOWN_LEFT) + " more";
  return line;
}

}  // namespace talvor::app
