/*
 * Checks how the data directory is chosen from the environment and then made on disk. Locating and
 * creating are separate steps: data_dir_location yields a path or an error, and create_data_dir
 * takes that result, or a plain path, and yields the directory or an error text. Each test works
 * on real files below its own TempDir, so permissions, symlinks and system error messages are the
 * operating system's own.
 */
#include "app/data_dir.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Follows symlinks and drops the file type bits, leaving permissions and the special bits. If stat
// fails, the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataDir, ResolvesFromEnvironmentInOrder) {
  talvor::test::TempDir tmp;
  const std::string xdg = (tmp / "xdg").string();
  const std::string home = (tmp / "home").string();
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<fs::path> expected_base;  // none: "unknown path"
  };
  // An empty or relative value is passed over like an unset one, so XDG_DATA_HOME=relative/data
  // falls back to HOME. Rows two to four resolve to the same path in the shared TempDir; the later
  // two therefore find the directory already there.
  const Case cases[] = {
      {xdg, home, fs::path(xdg)},
      {std::nullopt, home, fs::path(home) / ".local" / "share"},
      {"", home, fs::path(home) / ".local" / "share"},
      {"relative/data", home, fs::path(home) / ".local" / "share"},
      {xdg, std::nullopt, fs::path(xdg)},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg_data_home.value_or("<unset>") +
                 " HOME=" + c.home.value_or("<unset>"));
    talvor::platform::Environment env;
    if (c.xdg_data_home) env["XDG_DATA_HOME"] = *c.xdg_data_home;
    if (c.home) env["HOME"] = *c.home;
    const auto location = talvor::app::data_dir_location(env);
    // The location goes in unchecked: a failed one must come back as the same error.
    auto dir = talvor::app::create_data_dir(location);
    if (!c.expected_base) {
      ASSERT_FALSE(location.has_value());
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), "unknown path");
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, *c.expected_base / "com.kestrelworks.talvor-launcher");
    EXPECT_EQ(*location, *dir);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

TEST(DataDir, CreatesMissingParentsPrivateAndAcceptsExisting) {
  talvor::test::TempDir tmp;
  // None of a, b and c exists yet, so one call has to make the whole chain.
  const fs::path location = tmp / "a" / "b" / "c" / "com.kestrelworks.talvor-launcher";
  auto first = talvor::app::create_data_dir(location);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(mode_of(*first), 0700u);
  // Nothing else is created inside it.
  EXPECT_TRUE(fs::is_empty(*first));

  // The temporary stream closes at the end of this statement, so the marker is on disk before the
  // second call, which must leave the contents alone.
  std::ofstream(*first / "marker") << "kept";
  auto second = talvor::app::create_data_dir(location);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(fs::exists(*first / "marker"));
}

TEST(DataDir, ExistingDirectoryThroughSymlinkIsAccepted) {
  talvor::test::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directories(tmp / "xdg");
  fs::create_directory_symlink(tmp / "real", tmp / "xdg" / "com.kestrelworks.talvor-launcher");
  auto dir = talvor::app::create_data_dir(tmp / "xdg" / "com.kestrelworks.talvor-launcher");
  ASSERT_TRUE(dir.has_value()) << dir.error();
}

TEST(DataDir, CreationFailureGivesOsErrorText) {
  talvor::test::TempDir tmp;
  fs::create_directories(tmp / "xdg");
  std::ofstream(tmp / "xdg" / "com.kestrelworks.talvor-launcher") << "a file, not a folder";
  std::ofstream(tmp / "plainfile") << "x";
  fs::create_directories(tmp / "locked");
  // Without the write bit, no entry can be added to this directory.
  fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  struct Case {
    fs::path xdg;
    std::string error;
  };
  // Each row fails at a different point: a regular file already holds the final name, a regular
  // file stands where a parent directory is needed, and a parent refuses new entries.
  const Case cases[] = {
      {tmp / "xdg", "File exists"},
      {tmp / "plainfile" / "share", "Not a directory"},
      {tmp / "locked" / "share", "Permission denied"},
  };
  const bool is_root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.string());
    if (is_root && c.error == "Permission denied") continue;  // root ignores modes
    auto dir = talvor::app::create_data_dir(c.xdg / "com.kestrelworks.talvor-launcher");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), c.error);
  }
}

}  // namespace
