#include "install/remove_tree.h"

#include "platform/dir_fd.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;
using platform::NativeHandle;
using platform::OsError;
using platform::UniqueFd;

// Open directories kept on the way down. Deeper trees keep only the deepest
// ones open and reopen the others by name on the way back up, a few levels
// at a time.
constexpr std::size_t kOpenLevels = 32;

// One directory on the way from the top of the tree to where the walk is.
struct Level {
  std::string name;  // in the level above (the top: in the parent of the tree)
  UniqueFd fd;       // may be closed, to bound the open files
  std::vector<platform::DirectoryEntry> entries;
  std::size_t next = 0;  // the first entry not yet removed
};

class TreeRemover {
 public:
  explicit TreeRemover(UniqueFd parent) : parent_(std::move(parent)) {}

  std::optional<OsError> remove(const std::string& name) {
    auto top = open_child(parent_.get(), name);
    if (!top) {
      if (platform::is_missing(top.error())) return std::nullopt;
      // Not a directory (or a link to one): removed as a file.
      auto removed = remove_entry(parent_.get(), name, false);
      if (removed || platform::is_missing(removed.error())) return std::nullopt;
      // A directory that refused to open says so; anything else says why it
      // could not be removed.
      if (platform::is_access_denied(top.error())) return top.error();
      return removed.error();
    }
    if (auto pushed = push(name, std::move(*top))) return pushed;

    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        // Empty now: removed from the directory above, which is opened again
        // when it was closed on the way down.
        const std::string done = std::move(level.name);
        levels_.pop_back();
        auto above = handle_of_top();
        if (!above) return above.error();
        if (auto removed = remove_entry(*above, done, true);
            !removed && !platform::is_missing(removed.error()))
          return removed.error();
        continue;
      }
      const platform::DirectoryEntry entry = std::move(level.entries[level.next++]);
      auto here = handle_of_top();
      if (!here) return here.error();
      if (!entry.is_directory) {
        if (auto removed = remove_entry(*here, entry.name, false);
            !removed && !platform::is_missing(removed.error()))
          return removed.error();
        continue;
      }
      auto child = open_child(*here, entry.name);
      if (!child) {
        if (platform::is_missing(child.error())) continue;
        return child.error();
      }
      if (auto pushed = push(entry.name, std::move(*child))) return pushed;
    }
    return std::nullopt;
  }

 private:
  // Opens a directory to list and empty it; one that refuses us is made
  // accessible first.
  platform::FileResult<UniqueFd> open_child(NativeHandle dir, const std::string& name) {
    auto opened = platform::open_directory_at(dir, name);
    if (!opened && platform::is_access_denied(opened.error()) &&
        platform::set_directory_permissions_at(dir, name, 0700))
      opened = platform::open_directory_at(dir, name);
    return opened;
  }

  // Removes a file, link or empty directory; where the directory holding it
  // refuses, it is made writable and asked once more.
  platform::FileResult<void> remove_entry(NativeHandle dir, const std::string& name,
                                          bool directory) {
    auto attempt = [&] {
      return directory ? platform::remove_directory_at(dir, name)
                       : platform::remove_file_at(dir, name);
    };
    auto removed = attempt();
    if (!removed && platform::is_access_denied(removed.error()) &&
        platform::set_permissions(dir, 0700))
      removed = attempt();
    return removed;
  }

  std::optional<OsError> push(const std::string& name, UniqueFd fd) {
    auto entries = platform::list_directory(fd.get());
    if (!entries) return entries.error();
    levels_.push_back(Level{name, std::move(fd), std::move(*entries), 0});
    // Only the deepest levels stay open.
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - kOpenLevels - 1].fd.reset();
    return std::nullopt;
  }

  // The open directory of the deepest level (the parent of the tree when
  // there is none). A closed one is reached again from the nearest open
  // level above it, and the levels walked through on the way stay open.
  platform::FileResult<NativeHandle> handle_of_top() {
    if (levels_.empty()) return parent_.get();
    if (levels_.back().fd.valid()) return levels_.back().fd.get();
    std::size_t from = levels_.size() - 1;
    while (from > 0 && !levels_[from - 1].fd.valid()) --from;
    const std::size_t keep_from = levels_.size() > kOpenLevels ? levels_.size() - kOpenLevels : 0;
    NativeHandle dir = from == 0 ? parent_.get() : levels_[from - 1].fd.get();
    UniqueFd walking;
    for (std::size_t i = from; i < levels_.size(); ++i) {
      auto opened = platform::open_directory_at(dir, levels_[i].name);
      if (!opened) return std::unexpected(opened.error());
      if (i >= keep_from) {
        levels_[i].fd = std::move(*opened);
        dir = levels_[i].fd.get();
      } else {
        walking = std::move(*opened);
        dir = walking.get();
      }
    }
    return levels_.back().fd.get();
  }

  UniqueFd parent_;
  std::vector<Level> levels_;
};

}  // namespace

std::error_code remove_tree(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::make_error_code(std::errc::invalid_argument);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto opened = platform::open_file(parent, platform::OpenFor::Directory);
  std::optional<OsError> failure;
  if (!opened) {
    if (!platform::is_missing(opened.error())) failure = opened.error();
  } else {
    failure = TreeRemover(std::move(*opened)).remove(platform::utf8_of(name));
  }
  // The system's own number, read as std::filesystem reports its failures.
  if (failure) return {failure->code, std::system_category()};
  return {};
}

}  // namespace talvor::install
