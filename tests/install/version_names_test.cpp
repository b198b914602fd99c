/*
 * Checks how names found among the installed versions are sorted into kinds, and when a version
 * folder that was set aside is moved back into place. Both tests walk a table of cases. The second
 * builds each case's folders in a temporary directory of its own, so no case sees what another
 * left, and it checks the disk as well as the returned value.
 */
#include "install/version_names.h"

#include "install/current_install.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, so a case can name a nested file without preparing its
// directories.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  test::write_file(file, bytes);
}

TEST(VersionNames, OnlyTheLaunchersOwnNamesAreItsOwn) {
  struct Case {
    std::string name;
    VersionsEntry kind;
    std::string version;
  };
  // A staging name needs both the leading dot and the suffix, a parked name the suffix alone, and
  // what remains must itself pass as a version: ".1.2.0.staging" gives "1.2.0", while
  // "photos.parked" and ".staging" stay foreign with an empty version.
  const Case cases[] = {
      {"1.2.0", VersionsEntry::Version, "1.2.0"},
      {"v2", VersionsEntry::Version, "v2"},
      {".1.2.0.staging", VersionsEntry::Staging, "1.2.0"},
      {"1.2.0.parked", VersionsEntry::Parked, "1.2.0"},
      {"photos.parked", VersionsEntry::Foreign, ""},
      {".photos.staging", VersionsEntry::Foreign, ""},
      {".staging", VersionsEntry::Foreign, ""},
      {"..staging", VersionsEntry::Foreign, ""},
      {".parked", VersionsEntry::Foreign, ""},
      {"1.2.0.staging", VersionsEntry::Foreign, ""},
      {".1.2.0.parked", VersionsEntry::Foreign, ""},
      {"beta", VersionsEntry::Foreign, ""},
      {"notes.txt", VersionsEntry::Foreign, ""},
      {"", VersionsEntry::Foreign, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionsName got = classify_versions_name(c.name);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.version, c.version);
  }
  EXPECT_TRUE(is_archive_name("Talvor-1.2.0.zip"));
  EXPECT_FALSE(is_archive_name("Talvor-beta.zip"));
  EXPECT_FALSE(is_archive_name("Talvor-.zip"));
  EXPECT_FALSE(is_archive_name("holiday.zip"));
}

TEST(RestoreParkedVersion, PutsBackOnlyTheMissingFolderOfItsOwnRecord) {
  struct Case {
    std::string name;
    bool home_present;
    bool parked_is_link;
    // The record's install_path, relative to the data folder; empty: its
    // own version directory.
    std::string install_path;
    bool restored;
  };
  const Case cases[] = {
      {"the folder missing, its copy parked", false, false, "", true},
      {"the folder there", true, false, "", false},
      {"a link, not a folder, parked", false, true, "", false},
      {"a record naming another folder", false, false, "elsewhere/1.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir data;
    const fs::path home = data / "versions/1.0.0";
    const fs::path parked = data / "versions/1.0.0.parked";
    fs::create_directories(data / "versions");
    if (c.home_present) put(home / "Talvor.exe", "there");
    if (c.parked_is_link) {
      put(data / "outside/Talvor.exe", "outside");
      fs::create_directory_symlink(data / "outside", parked);
    } else {
      put(parked / "Talvor.exe", "parked");
    }
    // The last case records elsewhere/1.0.0 for version 1.0.0, which is not the folder the parked
    // copy belongs to, so nothing may move.
    const fs::path named = c.install_path.empty() ? home : data / c.install_path;
    const CurrentInstall record{"1.0.0", named.string()};
    EXPECT_EQ(restore_parked_version(data.path(), record), c.restored);
    if (c.restored) {
      EXPECT_EQ(test::read_file(home / "Talvor.exe"), "parked");
      EXPECT_FALSE(fs::exists(parked));
    } else {
      // symlink_status looks at the entry itself, so a parked link counts as present without being
      // followed to its target.
      EXPECT_TRUE(fs::exists(fs::symlink_status(parked)));
      EXPECT_EQ(fs::exists(home), c.home_present);
    }
  }
}

}  // namespace
}  // namespace talvor::install
