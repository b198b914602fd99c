// What prune keeps and what uninstall-game removes, decided on real folders.

#include "app/maintenance.h"

#include "install/current_install.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because ofstream creates only the file itself; an existing
// file is truncated, so a second call replaces its content.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records install_path exactly as spelled, so a test can store an odd path on purpose. ASSERT_TRUE
// returns from this helper only: after a failed write the calling test goes on.
void record(const fs::path& data_dir, const std::string& version, const fs::path& install_path) {
  ASSERT_TRUE(install::write_current_install(data_dir, {version, install_path.string()}));
}

// One prune decision: entries become folders below versions, and the last three lists are what the
// plan must say. They are compared as vectors, so order counts: kept runs from newest to oldest,
// removed by name.
struct KeepCase {
  std::vector<std::string> entries;
  std::string installed;
  std::size_t keep;
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  std::vector<std::string> left = {};
};

TEST(PrunePlanTest, KeepsTheInstalledVersionAndTheNewestOthers) {
  const std::vector<std::string> mixed = {"1.10.0", "1.9.0",          "1.2.0",       "v2.0",
                                          "beta",   ".1.2.0.staging", "1.0.0.parked"};
  // With keep 2, the versions besides 1.2.0 rank v2.0, 1.10.0, 1.9.0; the first two are kept and
  // 1.9.0 joins the leftovers in removed.
  const KeepCase cases[] = {
      {mixed,
       "1.2.0",
       0,
       {},
       {".1.2.0.staging", "1.0.0.parked", "1.10.0", "1.9.0", "v2.0"},
       {"beta"}},
      // Version order, not name order: 1.10.0 is newer than 1.9.0. Leftovers
      // of interrupted re-installs are never kept; a name the launcher never
      // gives is never removed.
      {mixed,
       "1.2.0",
       2,
       {"v2.0", "1.10.0"},
       {".1.2.0.staging", "1.0.0.parked", "1.9.0"},
       {"beta"}},
      {mixed,
       "1.2.0",
       100,
       {"v2.0", "1.10.0", "1.9.0"},
       {".1.2.0.staging", "1.0.0.parked"},
       {"beta"}},
      // The installed version need not be the newest one.
      {{"1.0.0", "2.0.0", "3.0.0"}, "1.0.0", 1, {"3.0.0"}, {"2.0.0"}},
      {{"1.0.0"}, "1.0.0", 0, {}, {}},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.installed + " keep " + std::to_string(c.keep));
    // A new folder for each case, so entries of an earlier case cannot show up in this plan.
    const test::TempDir data;
    for (const std::string& entry : c.entries) write(data / "versions" / entry / "file", "x");
    record(data.path(), c.installed, data / "versions" / c.installed);
    const auto plan = plan_prune(data.path(), c.keep);
    ASSERT_TRUE(plan) << plan.error();
    // The installed version is reported apart from kept and does not use up the keep count: keep 0
    // still spares it.
    EXPECT_EQ(plan->installed, std::vector<std::string>{c.installed});
    EXPECT_EQ(plan->kept, c.kept);
    EXPECT_EQ(plan->removed, c.removed);
    EXPECT_EQ(plan->left, c.left);
  }
}

TEST(PrunePlanTest, FindsTheInstalledFolderWhateverPathNamesIt) {
  const test::TempDir root;
  const fs::path data = root / "data";
  write(data / "versions/1.0.0/Game/Talvor.exe", "old");
  write(data / "versions/1.1.0/Game/Talvor.exe", "new");
  fs::create_directory_symlink(data, root / "alias");
  const fs::path paths[] = {
      data / "versions/1.1.0",
      data / "versions/1.1.0/",
      data / "versions/./1.1.0",
      data / "versions/1.0.0/../1.1.0",
      // The record may name the folder through a link to the data folder.
      root / "alias/versions/1.1.0",
      // Or a folder inside the version's.
      data / "versions/1.1.0/Game",
  };
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    // Only the record changes between passes. 1.0.0 must turn up in removed each time, so the test
    // also relies on planning deleting nothing.
    record(data, "1.1.0", path);
    const auto plan = plan_prune(data, 0);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->installed, std::vector<std::string>{"1.1.0"});
    EXPECT_EQ(plan->removed, std::vector<std::string>{"1.0.0"});
  }
}

TEST(PrunePlanTest, RefusesWithoutAnInstalledFolderToKeep) {
  const test::TempDir root;
  const fs::path data = root / "data";
  write(data / "versions/1.0.0/Talvor.exe", "old");
  write(data / "versions/1.1.0.parked/Talvor.exe", "current, parked by a swap cut short");
  const std::string unknown =
      "nothing removed: current.json is missing or unreadable, so the installed version is "
      "unknown";
  // No current.json exists yet. The parked folder must not be taken for the installed version, and
  // 1.0.0 must not be offered for removal.
  EXPECT_EQ(plan_prune(data, 0).error(), unknown);
  // Valid JSON that names a version but no install path counts as unreadable too; the version
  // alone does not locate the folder.
  write(data / "current.json", R"({"version":"1.1.0"})");
  EXPECT_EQ(plan_prune(data, 0).error(), unknown);

  const std::string versions = (data / "versions").string();
  // In turn: a folder outside the data folder, one in the right place that does not exist (only
  // its parked copy does), the versions folder itself, and its parent. None names a folder within
  // versions that could be spared.
  for (const fs::path& elsewhere :
       {root / "other/versions/1.1.0", data / "versions/1.1.0", data / "versions", data}) {
    record(data, "1.1.0", elsewhere);
    EXPECT_EQ(plan_prune(data, 0).error(), "nothing removed: the installed version's folder " +
                                               elsewhere.string() + " is not in " + versions);
  }
}

TEST(UninstallPlanTest, ListsWhatExistsInRemovalOrder) {
  const test::TempDir data;
  write(data / "invite_key", "K");
  write(data / "current.json", "{}");
  write(data / "versions/1.0.0/Talvor.exe", "a");
  write(data / "versions/.1.0.0.staging/Talvor.exe", "b");
  write(data / "tmp/Talvor-1.1.0.zip", "partial");
  write(data / "wine/system.reg", "registry");
  write(data / "wine.log", "log");
  write(data / "launcher.lock", "");
  // The order is part of the contract: current.json goes before the game folders it points to, and
  // each version folder before versions itself. launcher.lock exists but is not listed, and
  // neither is invite_key unless forget_key is set.
  EXPECT_EQ(plan_uninstall(data.path(), {.forget_key = false}),
            (std::vector<std::string>{"current.json", "versions/.1.0.0.staging", "versions/1.0.0",
                                      "versions", "tmp", "wine", "wine.log"}));
  EXPECT_EQ(plan_uninstall(data.path(), {.forget_key = true}).front(), "invite_key");
  // Only what exists is listed, so an empty data folder gives an empty plan even when the key is
  // to be forgotten.
  const test::TempDir empty;
  EXPECT_EQ(plan_uninstall(empty.path(), {.forget_key = true}), std::vector<std::string>{});
}

TEST(DiskUsageTest, CountsBlocksOnceAndNeverFollowsLinks) {
  const test::TempDir root;
  const fs::path tree = root / "tree";
  // Sizes that do not fill whole blocks: with 4096-byte blocks, 10000 bytes take 12288, so adding
  // up file lengths would not match du.
  write(tree / "a", std::string(10000, 'a'));
  write(tree / "sub/b", std::string(5000, 'b'));
  // A second name for the same inode; counting it again would exceed du's total.
  fs::create_hard_link(tree / "a", tree / "sub/a-again");
  const test::TempDir outside;
  write(outside / "big", std::string(1 << 20, 'c'));
  fs::create_directory_symlink(outside.path(), tree / "link");

  // du counts the same way: blocks, each file once, links as themselves.
  const auto du = [](const fs::path& path) {
    // -s prints a single total and -B1 gives it in bytes. fscanf reads that leading number and
    // stops before the path.
    const std::string command = "du -s -B1 '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    unsigned long long bytes = 0;
    EXPECT_EQ(std::fscanf(pipe, "%llu", &bytes), 1);
    ::pclose(pipe);
    return bytes;
  };
  EXPECT_EQ(disk_usage(tree), du(tree));
  EXPECT_EQ(disk_usage(tree / "link"), du(tree / "link"));
  // The linked folder holds 1 MiB, so following the link would by itself reach this bound.
  EXPECT_LT(disk_usage(tree), 1u << 20);
  EXPECT_EQ(disk_usage(root / "missing"), 0u);
}

TEST(DataDirLockTest, TakenOnlyWhenFree) {
  const test::TempDir data;
  {
    // The inner scope sets how long the lock is held: held is destroyed at its end, which is what
    // lets the attempt after the block succeed.
    auto held = try_lock_data_dir(data.path());
    ASSERT_TRUE(held) << held.error();
    // Another open file description of the same lock file is another holder,
    // as another process would be.
    const int other = ::open((data / "launcher.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    EXPECT_EQ(try_lock_data_dir(data.path()).error(),
              "another launcher is using this data folder (an update or a game start); try again "
              "when it has finished");
  }
  EXPECT_TRUE(try_lock_data_dir(data.path()));

  const test::TempDir blocked;
  // A folder in the lock file's place cannot be opened for writing, so this reaches the failure
  // that is not contention; its message carries the system's reason.
  fs::create_directory(blocked / "launcher.lock");
  EXPECT_EQ(try_lock_data_dir(blocked.path()).error(),
            "cannot lock the data directory: Is a directory");
}

}  // namespace
}  // namespace talvor::app
