#include "app/maintenance.h"

#include "app/launcher_lock.h"
#include "app/wine_launch.h"
#include "gate/version_tag.h"
#include "install/current_install.h"
#include "install/remove_tree.h"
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
    if (path_lies_in(installed, versions / platform::path_from_utf8(name))) {
      plan.installed.push_back(std::move(name));
    } else if (gate::check_version_tag(name)) {
      tags.push_back(std::move(name));
    } else {
      // Not a name an install ever gives: a leftover of one cut short.
      plan.removed.push_back(std::move(name));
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
  for (const std::string& name : entry_names(install::versions_dir(data_dir))) {
    plan.push_back(std::string(VERSIONS) + "/" + name);
  }
  add(std::string(VERSIONS));
  add("tmp");
  add("wine");
  add(std::string(WINE_LOG_NAME));
  add(std::string(WINE_PREVIOUS_LOG_NAME));
  return plan;
}

RemovalOutcome uninstall_game(const fs::path& data_dir, const std::vector<std::string>& plan,
                              const RemovalNotice& notice) {
  RemovalOutcome outcome;
  for (const std::string& name : plan) {
    const bool removed = remove_one(data_dir, name, outcome, notice);
    // The key and the record go before anything else, so that a run cut
    // short never leaves a record naming a half-removed version; when one of
    // them stays, nothing after it is touched.
    if (!removed && (name == "invite_key" || name == "current.json")) break;
  }
  return outcome;
}

}  // namespace talvor::app
