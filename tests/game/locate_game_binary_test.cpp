/*
 * Checks the search for Talvor.exe in an installation folder: first at its root, then in its
 * direct subfolders in byte order. A table of layouts is built on disk and searched by one
 * parameterized test. Separate tests cover symbolic links to the binary, a dangling link and a
 * missing folder. A successful search must return the path as spelled from the folder passed in,
 * and a failed one a fixed text that names this folder.
 */
#include "game/game_binary.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

// One installation to build and the result to expect. Paths are relative to the installation root,
// and "../" reaches a sibling folder that counts as outside.
struct Layout {
  std::string name;
  std::vector<std::string> files;        // relative paths of regular files
  std::vector<std::string> directories;  // relative paths of (empty) directories
  std::vector<std::pair<std::string, std::string>> dir_links;  // link -> target, both relative
  std::string expected;  // relative path found, or "" for the not-found text
};

// GoogleTest finds this by argument type and prints the layout's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.name;
}

class LocateGameBinaryTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LocateGameBinaryTest, FindsTheBinaryWhereTheArchivePutIt) {
  const Layout& layout = GetParam();
  test::TempDir temp;
  // The root lies two levels down, so "../elsewhere" becomes versions/elsewhere, outside the
  // installation but still within the temporary directory.
  const fs::path root = temp / "versions" / "1.0";
  // Created even when the layout is empty, so that case tests an empty folder and not a missing
  // one.
  fs::create_directories(root);
  for (const std::string& dir : layout.directories) fs::create_directories(root / dir);
  for (const std::string& file : layout.files) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << file;
  }
  for (const auto& [link, target] : layout.dir_links) {
    fs::create_directory_symlink(root / target, root / link);
  }

  const auto found = locate_game_binary(root);
  if (layout.expected.empty()) {
    // The streamed value() is evaluated only when the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(found.has_value()) << found.value();
    EXPECT_EQ(found.error(), "game binary not found under " + root.string() +
                                 ": expected Talvor.exe (at the root or one level down)");
  } else {
    ASSERT_TRUE(found.has_value()) << found.error();
    // For a linked folder this is the path through the link: Game/Talvor.exe, not
    // data/game/Talvor.exe.
    EXPECT_EQ(*found, root / layout.expected);
  }
}

// The order is that of unsigned bytes: "B" (0x42) comes before "a" (0x61), and a name starting
// with 0xC3 comes after "z" (0x7A). A subfolder without the binary, such as "0-empty", does not
// end the search. The name generator needs layout names that are unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LocateGameBinaryTest,
    ::testing::Values(
        Layout{"RootWinsOverSubdirectories",
               {"Talvor.exe", "Game/Talvor.exe", "A/Talvor.exe"},
               {},
               {},
               "Talvor.exe"},
        Layout{
            "OneLevelDown", {"Talvor/Talvor.exe", "Talvor/data.pak"}, {}, {}, "Talvor/Talvor.exe"},
        Layout{"FirstSubdirectoryInByteOrder",
               {"b/Talvor.exe", "a/Talvor.exe", "c/Talvor.exe"},
               {},
               {},
               "a/Talvor.exe"},
        Layout{"UpperCaseSortsBeforeLowerCase",
               {"a/Talvor.exe", "B/Talvor.exe"},
               {},
               {},
               "B/Talvor.exe"},
        Layout{"NonAsciiSortsAfterAscii",
               {"\xc3\xa9t\xc3\xa9/Talvor.exe", "z/Talvor.exe"},
               {},
               {},
               "z/Talvor.exe"},
        Layout{"SubdirectoriesWithoutTheBinaryAreSkipped",
               {"a/readme.txt", "b/Talvor.exe"},
               {"0-empty"},
               {},
               "b/Talvor.exe"},
        Layout{"TwoLevelsDownIsNotSearched", {"Game/bin/Talvor.exe"}, {}, {}, ""},
        Layout{"DirectoryNamedLikeTheBinaryIsSkipped",
               {"Game/Talvor.exe"},
               {"Talvor.exe"},
               {},
               "Game/Talvor.exe"},
        Layout{"DirectoryNamedLikeTheBinaryAloneIsNotFound", {}, {"Talvor.exe"}, {}, ""},
        Layout{"NameIsCaseSensitive", {"talvor.exe", "Game/TALVOR.EXE"}, {}, {}, ""},
        Layout{"EmptyInstallation", {}, {}, {}, ""},
        Layout{"LinkedDirectoryInsideIsFollowed",
               {"data/game/Talvor.exe"},
               {},
               {{"Game", "data/game"}},
               "Game/Talvor.exe"},
        Layout{"LinkedDirectoryLeadingOutIsNotFollowed",
               {"../elsewhere/Talvor.exe"},
               {},
               {{"Game", "../elsewhere"}},
               ""},
        Layout{"LinkedDirectoryLeadingOutIsSkipped",
               {"../elsewhere/Talvor.exe", "b/Talvor.exe"},
               {},
               {{"a", "../elsewhere"}},
               "b/Talvor.exe"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// A link is followed as long as the binary's real path stays inside the
// installation, also when the installation itself is reached through a link.
TEST(LocateGameBinary, LinkedBinaryCountsOnlyInside) {
  // Two candidate targets exist: real/game outside the installation and install/bin/game inside
  // it. The link via-link gives the installation a second path.
  test::TempDir temp;
  fs::create_directories(temp / "real");
  std::ofstream(temp / "real" / "game") << "binary";
  fs::create_directories(temp / "install" / "bin");
  std::ofstream(temp / "install" / "bin" / "game") << "binary";
  fs::create_directory_symlink(temp / "install", temp / "via-link");
  const struct {
    // A relative target is resolved from the folder holding the link, so "../real/game" leaves
    // install while "bin/game" stays in it.
    fs::path target;
    bool found;
  } cases[] = {
      {temp / "real" / "game", false},
      {"../real/game", false},
      {"/bin/sh", false},
      {"bin/game", true},
      {temp / "install" / "bin" / "game", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Removes the previous round's link, not its target, since create_symlink fails on an existing
    // name. In the first round there is nothing to remove, which is no error.
    fs::remove(temp / "install" / "Talvor.exe");
    fs::create_symlink(c.target, temp / "install" / "Talvor.exe");
    // Through via-link, a target spelled with install/ shares no textual prefix with the folder
    // searched, so only resolved paths can show that it is inside.
    for (const fs::path& dir : {temp / "install", temp / "via-link"}) {
      const auto found = locate_game_binary(dir);
      EXPECT_EQ(found.has_value(), c.found) << (found ? found->string() : found.error());
      if (found) {
        // The result keeps the folder as the caller spelled it; neither via-link nor the binary's
        // own link is resolved in it.
        EXPECT_EQ(*found, dir / "Talvor.exe");
      }
    }
  }
}

TEST(LocateGameBinary, DanglingLinkIsNotTheBinary) {
  test::TempDir temp;
  fs::create_directories(temp / "install" / "Game");
  // The link occupies the preferred place at the root but leads nowhere, so the search must go on
  // to Game/.
  fs::create_symlink(temp / "missing", temp / "install" / "Talvor.exe");
  std::ofstream(temp / "install" / "Game" / "Talvor.exe") << "binary";
  const auto found = locate_game_binary(temp / "install");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, temp / "install" / "Game" / "Talvor.exe");
}

TEST(LocateGameBinary, MissingInstallDirectoryIsNotFound) {
  test::TempDir temp;
  // A folder that does not exist gives the ordinary not-found text, not an exception or a
  // different file system error.
  const auto found = locate_game_binary(temp / "gone");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "game binary not found under " + (temp / "gone").string() +
                               ": expected Talvor.exe (at the root or one level down)");
}

}  // namespace
}  // namespace talvor::app
