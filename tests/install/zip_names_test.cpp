/*
 * Tables of entry names and link targets drive the two checks that keep archive entries inside one
 * directory. A name comes back as a normalised relative path or is refused; a link target gets a
 * yes or no, judged from where the link sits.
 */
#include "install/zip_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvor::install {
namespace {

struct NameCase {
  std::string name;
  // nullopt is a refusal; the empty path that "./" gives is a valid answer.
  std::optional<std::string> path;
};

TEST(ZipNames, EntryNamesBecomeContainedRelativePaths) {
  // Depth decides: "a/../b" goes 1, 0, 1 and passes, while "a/../../evil.txt" would reach -1. The
  // name with a NUL needs its explicit length, or the string would end after "a".
  const NameCase cases[] = {
      {"Talvor.exe", "Talvor.exe"},
      {"Talvor/", "Talvor"},
      {"Talvor/bin/Talvor.exe", "Talvor/bin/Talvor.exe"},
      {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"bin\\Talvor.exe", "bin/Talvor.exe"},
      {"./", ""},
      // The directory itself: fine for a directory entry, refused for a file.
      {"q/..", ""},
      {"...", "..."},
      {"..evil", "..evil"},
      {"../evil.txt", std::nullopt},
      {"a/../../evil.txt", std::nullopt},
      {"..", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"a\\..\\..\\evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil.txt", std::nullopt},
      {"C:/evil.txt", std::nullopt},
      {"c:evil.txt", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(contained_entry_path(c.name), c.path) << c.name;
}

struct LinkCase {
  std::string link;
  std::string target;
  bool contained;
};

TEST(ZipNames, LinkTargetsMustStayInside) {
  // "a/b/link" starts two levels deep, so "../../x" lands at the top and passes, while a third
  // ".." leaves it.
  const LinkCase cases[] = {
      {"lib", "sub/lib.so", true},
      {"a/b/link", "../../x", true},
      {"a/b/link", "../c/./d", true},
      {"a/link", "..", true},
      {"link", "..", false},
      {"a/b/link", "../../../x", false},
      {"link", "/etc/passwd", false},
      {"link", "\\evil", false},
      {"link", "C:/evil", false},
      {"link", "", false},
      // A name followed by ".." may be a link itself and lead anywhere.
      {"a/link", "b/../x", false},
      {"a/link", "..\\..\\x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_contained_link_target(c.link, c.target), c.contained)
        << c.link << " -> " << c.target;
}

}  // namespace
}  // namespace talvor::install
