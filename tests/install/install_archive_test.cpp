/*
 * Installs and unpacks archives built in memory, then compares the file tree, the current-version
 * record and the error text. Many tests lay out a data directory with version 1.0 current, take a
 * snapshot, run install_archive and take another, so a stray write shows up as a changed entry. A
 * table of archives goes through install_archive and, where that fails, through zip_extract as
 * well, because a failed installation removes its output while the bare unpack leaves what came
 * before the failure. The disk tests change process-wide settings, the free-space probe and the
 * open-file limit, and restore them before their fatal checks on the results. The closing tests
 * call remove_tree and zip_extract directly, the latter with different thread counts.
 */
#include "install/archive.h"
#include "install/current_install.h"
#include "install/remove_tree.h"
#include "install/zip_extract.h"
#include "small_disk.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sha256_hex;
using test::TempDir;
using test::write_file;
using test::ZipBuilder;

// Every path below `root` with what it holds, except what lies under `skip`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    // The slash is added so that only real children match: with skip at versions/1.1, a sibling
    // versions/1.10 is still recorded.
    if (!skip.empty() && (p == skip || p.native().starts_with(skip.native() + "/"))) {
      // Without this the iterator would walk the whole skipped tree just to discard its entries
      // one by one.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = p.lexically_relative(root).generic_string();
    // Links are tested first because is_directory() follows them and would record a link to a
    // folder as a folder. File contents are reduced to 16 hex digits of their digest, which keeps
    // a failed comparison readable. Permissions and times are not part of a snapshot.
    if (it->is_symlink())
      out[rel] = "link -> " + fs::read_symlink(p).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file " + sha256_hex(read_file(p)).substr(0, 16);
  }
  return out;
}

// Uses lstat, so a link gives its own mode and not its target's. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits, so a file left at 04755 would show as "4755" instead
// of "0755". Four octal digits and the terminator fit into the 8 bytes.
std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// Gives each test a fresh data directory with version 1.0 installed and current. current_before
// holds the record's exact bytes, so a test can show that the file did not change at all.
class InstallArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data / "tmp");
    fs::create_directories(root / "outside");
    // Version 1.0 is installed and current.
    fs::create_directories(data / "versions" / "1.0");
    write_file(data / "versions" / "1.0" / "Talvor.exe", "old game");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
    // valid record.
    ASSERT_TRUE(write_current_install(data, {"1.0", (data / "versions" / "1.0").string()}));
    current_before = read_file(data / "current.json");
  }

  // Puts the bytes where a download would have left them, in data/tmp under the version's name.
  fs::path write_archive(const std::string& bytes, const std::string& version = "1.1") {
    const fs::path path = data / "tmp" / ("Talvor-" + version + ".zip");
    write_file(path, bytes);
    return path;
  }

  // Passes the true digest of the bytes, so the digest check succeeds and a failure comes from a
  // later step. Tests about the digest or the tag call install_archive themselves.
  std::expected<fs::path, InstallError> install(const std::string& bytes,
                                                const std::string& version = "1.1") {
    const fs::path path = write_archive(bytes, version);
    return install_archive(data, path, sha256_hex(bytes), version);
  }

  TempDir root;
  fs::path data = root / "data";
  std::string current_before;
};

// One row of the archive table. The archive is built by a function of the test root, because some
// rows need an absolute path below it or put a file there first.
struct Case {
  std::string name;
  std::function<std::string(const fs::path& root)> archive;
  std::string error;  // empty when the installation succeeds
  // After success, the listing of the version directory. After a failure, what the bare
  // zip_extract leaves behind, since the installation removes its own output. Folders end in a
  // slash.
  std::vector<std::string> tree;
};

// 100,006 bytes: a long run that deflates well, then a different ending that a cut-off unpack
// would lose.
std::string game_bytes() {
  return std::string(100'000, 'g') + "talvor";
}

// The rows run after this function has returned, so the builders capture the locals they use by
// copy. The expected texts carry the "unpack failed: " prefix of install_archive; zip_extract
// reports its errors without it. An empty tree on a failing row says that the fault is found
// before anything is written, even when good entries come first.
std::vector<Case> archive_cases() {
  const std::string game = game_bytes();
  std::vector<Case> cases;
  // No entry names data/ itself, so the folder has to be made from the path of data/level.dat.
  cases.push_back({"stored",
                   [=](const fs::path&) {
                     return ZipBuilder{}
                         .file("Talvor.exe", game, ZipBuilder::kStored, 0755)
                         .file("data/level.dat", "level", ZipBuilder::kStored)
                         .bytes();
                   },
                   "",
                   {"Talvor.exe", "data/", "data/level.dat"}});
  cases.push_back({"deflate",
                   [=](const fs::path&) {
                     return ZipBuilder{}
                         .file("Talvor.exe", game, ZipBuilder::kDeflate, 0755)
                         .dir("data/")
                         .file("data/level.dat", "level")
                         .bytes();
                   },
                   "",
                   {"Talvor.exe", "data/", "data/level.dat"}});
  cases.push_back({"zip64",
                   [=](const fs::path&) {
                     return ZipBuilder{}
                         .zip64()
                         .file("Talvor.exe", game, ZipBuilder::kDeflate, 0755)
                         .file("data/level.dat", "level", ZipBuilder::kStored)
                         .bytes();
                   },
                   "",
                   {"Talvor.exe", "data/", "data/level.dat"}});
  // A single folder around everything is kept as it is: the game ends up in versions/1.1/Talvor/.
  cases.push_back({"top-level folder",
                   [=](const fs::path&) {
                     return ZipBuilder{}
                         .dir("Talvor/")
                         .file("Talvor/Talvor.exe", game, ZipBuilder::kDeflate, 0755)
                         .file("Talvor/data/level.dat", "level")
                         .bytes();
                   },
                   "",
                   {"Talvor/", "Talvor/Talvor.exe", "Talvor/data/", "Talvor/data/level.dat"}});
  cases.push_back({"entries are folders by their names alone",
                   [=](const fs::path&) {
                     // The DOS directory attribute and a Unix directory mode
                     // on file entries; a folder named with a backslash.
                     ZipBuilder zip;
                     zip.file("Talvor.exe", game, ZipBuilder::kDeflate);
                     // The upper byte of version_made_by names the host system, and 0 there means
                     // DOS, so the attributes below are read as DOS ones.
                     zip.last().version_made_by = 20;  // DOS
                     zip.last().external_attributes = 0x10;
                     zip.file("data/level.dat", "level", ZipBuilder::kStored);
                     // A Unix mode sits in the upper 16 bits of the external attributes, and
                     // 040755 is that of a folder. The entry must still come out as a file,
                     // because its name has no trailing slash.
                     zip.last().external_attributes = std::uint32_t{040755} << 16;
                     zip.dir("assets\\");
                     // With the attributes cleared, the trailing backslash is the one thing that
                     // marks this entry as a folder.
                     zip.last().external_attributes = 0;
                     return zip.bytes();
                   },
                   "",
                   {"Talvor.exe", "assets/", "data/", "data/level.dat"}});
  // An archive without entries is valid: the installation succeeds with an empty version
  // directory.
  cases.push_back({"empty archive", [](const fs::path&) { return ZipBuilder{}.bytes(); }, "", {}});
  // Targets are judged from the folder that holds the link: sub/again with ../sub/game goes up to
  // the version directory and back into sub. The link to "." points at the version directory
  // itself and is still inside.
  cases.push_back({"links that stay inside",
                   [](const fs::path&) {
                     return ZipBuilder{}
                         .file("sub/game", "game", ZipBuilder::kStored, 0755)
                         .symlink("Talvor.exe", "sub/game")
                         .symlink("sub/again", "../sub/game")
                         .symlink("self", ".")
                         .bytes();
                   },
                   "",
                   {"Talvor.exe", "self", "sub/", "sub/again", "sub/game"}});
  const std::string bad_path = "unpack failed: invalid Zip archive: Invalid file path";
  cases.push_back({"parent name",
                   [](const fs::path&) { return ZipBuilder{}.file("../evil.txt", "evil").bytes(); },
                   bad_path,
                   {}});
  // ok.txt comes first yet the tree stays empty, so the names of all entries are checked before
  // the first write. a/../../evil.txt goes down one level and up two, which ends one level
  // outside.
  cases.push_back(
      {"parent name after good entries",
       [](const fs::path&) {
         return ZipBuilder{}.file("ok.txt", "ok").file("a/../../evil.txt", "evil").bytes();
       },
       bad_path,
       {}});
  // Backslashes separate path parts too; otherwise this would be one harmless, oddly named file on
  // Linux.
  cases.push_back(
      {"parent name with backslashes",
       [](const fs::path&) { return ZipBuilder{}.file("..\\..\\evil.txt", "evil").bytes(); },
       bad_path,
       {}});
  cases.push_back(
      {"absolute name",
       [](const fs::path& root) {
         return ZipBuilder{}.file((root / "outside" / "evil.txt").string(), "evil").bytes();
       },
       bad_path,
       {}});
  // q/.. stays inside, but it resolves to the target directory itself, which cannot be written as
  // a file.
  cases.push_back(
      {"file named as its own directory",
       [](const fs::path&) { return ZipBuilder{}.file("ok.txt", "ok").file("q/..", "x").bytes(); },
       bad_path,
       {}});
  // A drive prefix is refused on this platform as well, where "C:" could be an ordinary folder
  // name.
  cases.push_back({"drive name",
                   [](const fs::path&) { return ZipBuilder{}.file("C:/evil.txt", "evil").bytes(); },
                   bad_path,
                   {}});

  const std::string bad_link =
      "unpack failed: invalid Zip archive: Symbolic link leads outside the target directory";
  // The link is refused when its own entry is reached, so neither the link nor the file behind it
  // is created, and the tree is empty.
  cases.push_back({"escaping link, written through",
                   [](const fs::path&) {
                     // From versions/1.1, three levels up is the test root.
                     return ZipBuilder{}
                         .symlink("link", "../../../outside")
                         .file("link/evil.txt", "evil")
                         .bytes();
                   },
                   bad_link,
                   {}});
  cases.push_back({"absolute link, written through",
                   [](const fs::path& root) {
                     return ZipBuilder{}
                         .symlink("link", (root / "outside").string())
                         .file("link/evil.txt", "evil")
                         .bytes();
                   },
                   bad_link,
                   {}});
  // No entry writes through this link; it is refused for where it points. The builder also creates
  // evil.sh in outside, so it has to run before the first snapshot is taken.
  cases.push_back({"game binary linked out",
                   [](const fs::path& root) {
                     write_file(root / "outside" / "evil.sh", "#!/bin/sh\n");
                     return ZipBuilder{}.symlink("Talvor.exe", "../../../outside/evil.sh").bytes();
                   },
                   bad_link,
                   {}});

  // Links that look harmless one by one but lead out together: nothing is
  // ever written through a link, so the ladders stop at their first rung.
  const std::string through_link =
      "unpack failed: invalid Zip archive: Entry path passes through a symbolic link";
  // The link's target is inside and the link itself is allowed, so it stays along with sub/. The
  // third entry fails because its path has a link as a parent folder.
  cases.push_back(
      {"link written through, even inside",
       [](const fs::path&) {
         return ZipBuilder{}.dir("sub/").symlink("link", "sub").file("link/x.txt", "x").bytes();
       },
       through_link,
       {"link", "sub/"}});
  // a/b with target ".." leads to the version directory and is allowed. The second entry then has
  // a/b as a parent folder and is refused, so y is never created and y/PWNED never reached.
  cases.push_back({"chain of links",
                   [](const fs::path&) {
                     // Followed, a/b/a/b/y would be four levels above versions/1.1.
                     return ZipBuilder{}
                         .symlink("a/b", "..")
                         .symlink("a/b/a/b/y", "../../../..")
                         .file("y/PWNED", "pwned")
                         .bytes();
                   },
                   through_link,
                   {"a/", "a/b"}});
  // Judged by its name, s/s/s/s/up lies four folders deep. Five ".." (14 characters) lead out even
  // by that count and give bad_link. Four (11 characters) end exactly at the version directory, so
  // the target passes and the entry fails for going through s. In both cases only the first link
  // stays.
  for (const std::string up : {"../../../../..", "../../../.."}) {
    // With s -> ".", s/s/s/s is the version directory itself.
    cases.push_back({"self-loop ladder up " + up,
                     [=](const fs::path&) {
                       return ZipBuilder{}
                           .symlink("s", ".")
                           .symlink("s/s/s/s/up", up)
                           .file("up/x", "x")
                           .bytes();
                     },
                     up.size() > 11 ? bad_link : through_link,
                     {"s"}});
  }
  // The folder would exist already if the link were followed, but an entry that lands on a link is
  // refused all the same.
  cases.push_back({"directory entry on a link",
                   [](const fs::path&) { return ZipBuilder{}.symlink("s", ".").dir("s/").bytes(); },
                   through_link,
                   {"s"}});

  const std::string password =
      "unpack failed: unsupported Zip archive: Password required to decrypt file";
  // Bit 0 of an entry's flags marks it as encrypted, whatever its method is.
  cases.push_back(
      {"encrypted entry",
       [](const fs::path&) {
         return ZipBuilder{}.raw("secret.txt", std::string(24, '\x5a'), 8, 0x0001).bytes();
       },
       password,
       {}});
  // Method 99 is not supported either, yet the text asks for a password: the encryption flag is
  // looked at before the method.
  cases.push_back(
      {"AES entry",
       [](const fs::path&) {
         return ZipBuilder{}.raw("secret.txt", std::string(40, '\x5a'), 99, 0x0001).bytes();
       },
       password,
       {}});
  // ok.txt is not written, so the methods of all entries are checked before unpacking begins.
  for (const int method : {12, 14, 93}) {
    cases.push_back({"method " + std::to_string(method),
                     [=](const fs::path&) {
                       return ZipBuilder{}
                           .file("ok.txt", "ok")
                           .raw("packed.bin", "BZh91AY&SY", static_cast<std::uint16_t>(method))
                           .bytes();
                     },
                     "unpack failed: compression method not supported: " + std::to_string(method),
                     {}});
  }
  cases.push_back(
      {"local header names another method",
       [](const fs::path&) {
         ZipBuilder zip;
         zip.file("a.txt", std::string(1000, 'a'));
         // Changes the method in the local header alone, so the two descriptions of the entry
         // disagree. The tree stays empty: the mismatch is found before the file is created.
         zip.last().local_method = 12;
         return zip.bytes();
       },
       "unpack failed: invalid Zip archive: Local file header does not match the central "
       "directory",
       {}});

  const std::string overlap = "unpack failed: invalid Zip archive: Entries overlap";
  cases.push_back({"quoted overlap",
                   [](const fs::path&) { return test::quoted_overlap_bomb(50, 100'000); },
                   overlap,
                   {}});
  // central_order({0, 0}) lists the single entry twice, so two records point at the same local
  // header.
  cases.push_back({"two records of one entry",
                   [](const fs::path&) {
                     return ZipBuilder{}.file("a.txt", "a").central_order({0, 0}).bytes();
                   },
                   "unpack failed: invalid Zip archive: Two entries share one local file header",
                   {}});
  const std::string no_end =
      "unpack failed: invalid Zip archive: Could not find the end of central directory record";
  cases.push_back({"not a zip",
                   [](const fs::path&) { return std::string("MZ this is no archive\n"); },
                   no_end,
                   {}});
  // The end of central directory record closes a zip file, so the first half has none and fails
  // with the same text as a file that is no zip.
  cases.push_back({"truncated",
                   [=](const fs::path&) {
                     const std::string whole = ZipBuilder{}.file("Talvor.exe", game).bytes();
                     return whole.substr(0, whole.size() / 2);
                   },
                   no_end,
                   {}});
  // 0x3610a686 is the CRC-32 of "hello", and 0xdeadbeef is what the record claims. The sum is
  // complete only after the last byte, so a.txt is already on disk when the check fails.
  cases.push_back(
      {"wrong checksum",
       [](const fs::path&) {
         ZipBuilder zip;
         zip.file("a.txt", "hello", ZipBuilder::kStored);
         zip.last().crc32 = 0xdeadbeef;
         return zip.bytes();
       },
       "unpack failed: invalid Zip archive: ZIP bad CRC: 0x3610a686 should be 0xdeadbeef",
       {"a.txt"}});
  // The three low bits of 0xff say "last block" and block type 3, which deflate reserves, so
  // decoding stops at the first byte. bad.bin has been created by then and stays.
  cases.push_back(
      {"corrupt deflate data",
       [](const fs::path&) {
         return ZipBuilder{}.file("ok.txt", "ok").raw("bad.bin", "\xff\xff\xff\xff", 8).bytes();
       },
       "unpack failed: invalid Zip archive: ZIP decompression failed: invalid block type",
       {"bad.bin", "ok.txt"}});
  cases.push_back({"more data than recorded",
                   [](const fs::path&) {
                     // Writing stops at the recorded size, so a small record
                     // cannot hide a large file.
                     ZipBuilder zip;
                     zip.file("big.bin", std::string(1 << 20, 'x'));
                     zip.last().uncompressed_size = 1000;
                     return zip.bytes();
                   },
                   "unpack failed: invalid Zip archive: Entry is larger than recorded",
                   {"big.bin"}});
  // last() means the entry added most recently, so the false checksum has to be set on b.txt
  // before c.txt is added.
  cases.push_back(
      {"failure in central-directory order",
       [](const fs::path&) {
         // Data in the order a, b, c; listed as c, b, a: c is written, b
         // fails, a never comes.
         ZipBuilder zip;
         zip.file("a.txt", "a", ZipBuilder::kStored).file("b.txt", "hello", ZipBuilder::kStored);
         zip.last().crc32 = 0xdeadbeef;
         zip.file("c.txt", "c", ZipBuilder::kStored).central_order({2, 1, 0});
         return zip.bytes();
       },
       "unpack failed: invalid Zip archive: ZIP bad CRC: 0x3610a686 should be 0xdeadbeef",
       {"b.txt", "c.txt"}});
  return cases;
}

// A data directory with version 1.0 installed and current.
struct Installed {
  Installed() {
    fs::create_directories(data / "tmp");
    fs::create_directories(root / "outside");
    fs::create_directories(data / "versions" / "1.0");
    write_file(data / "versions" / "1.0" / "Talvor.exe", "old game");
    if (!write_current_install(data, {"1.0", (data / "versions" / "1.0").string()}))
      throw std::runtime_error("cannot write current.json");
    record = read_file(data / "current.json");
  }
  TempDir root;
  fs::path data = root / "data";
  std::string record;
};

// Runs each row in its own directory. The version directory is left out of the snapshots and
// checked separately, since it is the one place an installation may fill.
TEST(InstallArchiveTable, EveryArchiveCase) {
  for (const auto& c : archive_cases()) {
    SCOPED_TRACE(c.name);
    Installed env;
    const fs::path target = env.data / "versions" / "1.1";
    // Built before the first snapshot, because a builder may itself create files below the root.
    const std::string bytes = c.archive(env.root.path());
    const fs::path archive = env.data / "tmp" / "Talvor-1.1.zip";
    write_file(archive, bytes);
    auto before = snapshot(env.root.path(), target);

    auto result = install_archive(env.data, archive, sha256_hex(bytes), "1.1");

    // Nothing outside the version directory changed (on success, but for the
    // record), the old version is whole, and the archive is still there.
    auto after = snapshot(env.root.path(), target);
    if (c.error.empty()) before.erase("data/current.json"), after.erase("data/current.json");
    EXPECT_EQ(after, before);
    if (c.error.empty()) {
      EXPECT_EQ(test::list_tree(target), c.tree);
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, target);
      auto record = read_current_install(env.data);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->version, "1.1");
      EXPECT_EQ(record->install_path, target.string());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_EQ(read_file(env.data / "current.json"), env.record);
      // Nothing names the new version yet, so what its unpack wrote is gone;
      // what the unpack itself leaves is what the entries before the
      // failing one wrote.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      // The second unpack goes to a folder of its own, after the snapshots were compared, so it
      // cannot disturb them.
      const fs::path out = env.root / "unpacked";
      fs::create_directories(out);
      const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // The reserve is 0 so that a machine with little free disk space does not refuse the unpack
      // for that reason instead of the expected one.
      EXPECT_FALSE(zip_extract(fd, out, ExtractOptions{.disk_reserve = 0}));
      ::close(fd);
      EXPECT_EQ(test::list_tree(out), c.tree);
    }
  }
}

TEST_F(InstallArchive, UnpacksContentAndPermissions) {
  const std::string game = game_bytes();
  // Covers a set-user-ID file, a set-group-ID file, a plain file, and a private folder with a file
  // in it. The last one also requires the folder to be writable for the unpack while its entries
  // are created.
  const std::string bytes = ZipBuilder{}
                                .file("Talvor.exe", game, ZipBuilder::kDeflate, 04755)
                                .file("run.sh", "#!/bin/sh\n", ZipBuilder::kStored, 02755)
                                .file("readme.txt", "read me", ZipBuilder::kDeflate, 0644)
                                .dir("private/", 0700)
                                .file("private/save.dat", "save", ZipBuilder::kStored, 0600)
                                .bytes();
  auto result = install(bytes);
  ASSERT_TRUE(result) << result.error().text();
  const fs::path v = *result;
  EXPECT_EQ(read_file(v / "Talvor.exe"), game);
  EXPECT_EQ(read_file(v / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(v / "private" / "save.dat"), "save");
  // Executables stay executable; set-user-ID and set-group-ID are dropped.
  EXPECT_EQ(mode_of(v / "Talvor.exe"), "0755");
  EXPECT_EQ(mode_of(v / "run.sh"), "0755");
  EXPECT_EQ(mode_of(v / "readme.txt"), "0644");
  EXPECT_EQ(mode_of(v / "private"), "0700");
  EXPECT_EQ(mode_of(v / "private" / "save.dat"), "0600");
  EXPECT_EQ(read_file(data / "versions" / "1.0" / "Talvor.exe"), "old game");
  // Compares the exact bytes of the record: two spaces of indentation and no newline at the end.
  EXPECT_EQ(read_file(data / "current.json"),
            "{\n  \"version\": \"1.1\",\n  \"install_path\": \"" + v.string() + "\"\n}");
}

// The snapshot covers the whole test root, so equality means that the archive is still in tmp, no
// folder for 1.1 was made and the record is unchanged.
TEST_F(InstallArchive, DigestMismatchTouchesNothing) {
  const std::string bytes = ZipBuilder{}.file("Talvor.exe", "game").bytes();
  const fs::path path = write_archive(bytes);
  const auto before = snapshot(root.path());
  const std::string wrong = sha256_hex("something else");
  auto result = install_archive(data, path, wrong, "1.1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "sha256 mismatch: expected " + wrong + ", got " + sha256_hex(bytes));
  EXPECT_EQ(snapshot(root.path()), before);
}

// Used as a folder name, ../1.1 would lead out of versions. The archive is stored under the
// default version, so only the tag argument is bad, and the digest is correct.
TEST_F(InstallArchive, InvalidTagTouchesNothing) {
  const std::string bytes = ZipBuilder{}.file("Talvor.exe", "game").bytes();
  const fs::path path = write_archive(bytes);
  const auto before = snapshot(root.path());
  auto result = install_archive(data, path, sha256_hex(bytes), "../1.1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "version tag \"../1.1\" is not a valid version (expected v?[0-9][0-9.]*)");
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(InstallArchive, MissingArchiveIsAnIoError) {
  // The digest passed here does not matter: opening the archive fails before there is anything to
  // compare.
  auto result = install_archive(data, data / "tmp" / "Talvor-1.1.zip", sha256_hex(""), "1.1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "io error: No such file or directory");
}

// Starts from a directory with neither versions nor current.json. The tag is used unchanged, so
// the folder is v2.0 with its "v", and the archive's own file name plays no part.
TEST_F(InstallArchive, FirstInstallCreatesVersions) {
  TempDir fresh;
  const fs::path fresh_data = fresh / "data";
  fs::create_directories(fresh_data / "tmp");
  const std::string bytes = ZipBuilder{}.file("Talvor.exe", "game").bytes();
  write_file(fresh_data / "tmp" / "a.zip", bytes);
  auto result =
      install_archive(fresh_data, fresh_data / "tmp" / "a.zip", sha256_hex(bytes), "v2.0");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, fresh_data / "versions" / "v2.0");
  EXPECT_EQ(read_file(*result / "Talvor.exe"), "game");
  EXPECT_EQ(read_current_install(fresh_data)->version, "v2.0");
}

// Version 1.1 is not the current one, so whatever lies in its folder is cleared before unpacking.
// Mode 0555 on old means the removal has to restore write permission before it can delete deeper.
TEST_F(InstallArchive, LeftoversOfAnEarlierAttemptAreRemoved) {
  const fs::path target = data / "versions" / "1.1";
  fs::create_directories(target / "old" / "deeper");
  write_file(target / "stale.txt", "stale");
  write_file(target / "old" / "deeper" / "stale.pak", "stale");
  ::chmod((target / "old").c_str(), 0555);
  auto result = install(ZipBuilder{}.file("Talvor.exe", "new").bytes());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(test::list_tree(target), std::vector<std::string>{"Talvor.exe"});
}

// Nothing of the old copy may survive: only-in-old.txt has to disappear, not just the files that
// the new archive overwrites. The listing of versions also shows that no staging or parked folder
// is left. Version and path are the same as before, so the record keeps its bytes.
TEST_F(InstallArchive, ReinstallingTheCurrentVersionReplacesItWhole) {
  const fs::path current = data / "versions" / "1.0";
  write_file(current / "only-in-old.txt", "old");
  // A staging directory left by an interrupted run.
  fs::create_directories(data / "versions" / ".1.0.staging" / "junk");

  auto result =
      install(ZipBuilder{}.file("Talvor.exe", "new game").file("new.txt", "new").bytes(), "1.0");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, current);
  EXPECT_EQ(test::list_tree(current), (std::vector<std::string>{"Talvor.exe", "new.txt"}));
  EXPECT_EQ(read_file(current / "Talvor.exe"), "new game");
  EXPECT_EQ(test::list_tree(data / "versions"),
            (std::vector<std::string>{"1.0/", "1.0/Talvor.exe", "1.0/new.txt"}));
  EXPECT_EQ(read_file(data / "current.json"), current_before);
}

// Where directories cannot be exchanged in one step, a re-install parks the
// installed copy as "{version}.parked" for a moment; one killed right then
// leaves the current version's directory missing. The next install puts the
// parked copy back, and clears every other leftover.
TEST_F(InstallArchive, SwapCutShortIsRecoveredByTheNextInstall) {
  const fs::path versions = data / "versions";
  // With the cut before the second rename, 1.0 is missing and the parked copy is the only one, so
  // it must come back as "old game". With the cut after it, 1.0 already holds "new game" and the
  // parked copy is a leftover to delete.
  for (const bool cut_before_second_rename : {true, false}) {
    SCOPED_TRACE(cut_before_second_rename);
    // Each round starts with an empty versions, so the 1.1 installed by the first round is gone in
    // the second.
    fs::remove_all(versions);
    for (const char* dir : {"1.0.parked", "1.0", ".1.0.staging", "0.9.parked"})
      fs::create_directories(versions / dir);
    write_file(versions / "1.0.parked" / "Talvor.exe", "old game");
    if (cut_before_second_rename)
      fs::remove(versions / "1.0");
    else
      write_file(versions / "1.0" / "Talvor.exe", "new game");
    write_file(versions / ".1.0.staging" / "Talvor.exe", "new game");
    write_file(versions / "0.9.parked" / "Talvor.exe", "older game");

    auto result = install(ZipBuilder{}.file("Talvor.exe", "next game").bytes(), "1.1");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(test::list_tree(versions),
              (std::vector<std::string>{"1.0/", "1.0/Talvor.exe", "1.1/", "1.1/Talvor.exe"}));
    EXPECT_EQ(read_file(versions / "1.0" / "Talvor.exe"),
              cut_before_second_rename ? "old game" : "new game");
    // The installation has just made 1.1 current. The next round needs 1.0 current again, since
    // that is the version whose copy was parked.
    ASSERT_TRUE(write_current_install(data, {"1.0", (versions / "1.0").string()}));
  }
}

// Each archive fails at a different point: a bad checksum after Talvor.exe was written, an
// unsupported method, a bad name, and no zip at all. In every case the installed 1.0 must keep
// both its files.
TEST_F(InstallArchive, FailedReinstallOfTheCurrentVersionLeavesItWhole) {
  const fs::path current = data / "versions" / "1.0";
  write_file(current / "data.pak", "old data");
  const auto before = snapshot(root.path());
  std::vector<std::string> archives;
  {
    // Fails while unpacking, after a good entry has been written.
    ZipBuilder corrupt;
    corrupt.file("Talvor.exe", "new", ZipBuilder::kStored)
        .file("bad.bin", "x", ZipBuilder::kStored);
    corrupt.last().crc32 = 1;
    archives.push_back(corrupt.bytes());
  }
  archives.push_back(ZipBuilder{}.file("Talvor.exe", "new").raw("packed.bin", "BZh9", 12).bytes());
  archives.push_back(ZipBuilder{}.file("Talvor.exe", "new").file("../evil.txt", "evil").bytes());
  archives.push_back("not a zip at all");
  for (const auto& bytes : archives) {
    auto result = install(bytes, "1.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(read_file(current / "Talvor.exe"), "old game");
    EXPECT_EQ(read_file(current / "data.pak"), "old data");
    // Only the archive in tmp differs.
    auto after = snapshot(root.path());
    // Every round writes its archive under this name, and the first snapshot was taken before the
    // first of them, so the entry is dropped before comparing.
    after.erase("data/tmp/Talvor-1.0.zip");
    auto expected = before;
    expected.erase("data/tmp/Talvor-1.0.zip");
    EXPECT_EQ(after, expected) << result.error().text();
  }
}

// A small file system as the data directory's: every way of running out of
// space stops the unpack with its text, takes back what the unpack wrote, and
// leaves the installed version current.
TEST(InstallArchiveDisk, RunningOutOfSpace) {
  // disk_bytes and mount_options shape the mounted file system, and reserve goes to
  // install_archive. Only the start of the error is compared, because the free amount that follows
  // depends on the file system.
  struct DiskCase {
    std::string name;
    std::size_t disk_bytes;
    std::string mount_options;
    std::uint64_t reserve;
    std::function<std::string()> archive;
    std::string error_prefix;
  };
  // The large files are all zeros, so their archives are tiny while the sizes they declare are
  // not. In the second case 3 MB would fit on the 8 MB disk, but the reserve of 6 leaves only 2.
  const std::vector<DiskCase> cases = {
      {"declares more than is free", 1 << 20, "", 0,
       [] { return ZipBuilder{}.file("huge.pak", std::string(4 << 20, '\0')).bytes(); },
       "unpack failed: not enough disk space: needs 4.0 MB, "},
      {"declares more than is free with a reserve", 8 << 20, "", 6 << 20,
       [] { return ZipBuilder{}.file("big.pak", std::string(3 << 20, '\0')).bytes(); },
       "unpack failed: not enough disk space: needs 3.0 MB, "},
      {"small files reach the reserve", 2 << 20, "", 1 << 20,
       [] {
         // 600 bytes declared, 600 blocks taken.
         ZipBuilder zip;
         // Judged by declared size these files fit easily. With blocks of 4 KB, though, the 1 MB
         // above the reserve is used up after about 256 files, so the space has to be measured
         // again during the unpack.
         for (int i = 0; i < 600; ++i) zip.file("f" + std::to_string(i), "x", ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: not enough disk space: needs "},
      {"quoted overlap", 8 << 20, "", 0, [] { return test::quoted_overlap_bomb(200, 1 << 20); },
       "unpack failed: invalid Zip archive: Entries overlap"},
      {"more entries than free inodes", 8 << 20, "nr_inodes=64", 0,
       [] {
         ZipBuilder zip;
         for (int i = 0; i < 200; ++i) zip.file("f" + std::to_string(i), "", ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: not enough disk space: needs 200 inodes (one per file or folder), "},
      {"more entries than free inodes above their reserve", 8 << 20, "nr_inodes=1200", 0,
       [] {
         ZipBuilder zip;
         // 200 files would fit into 1200 inodes. The refusal comes from the inodes that the budget
         // keeps free, which shows that inodes have a reserve of their own.
         for (int i = 0; i < 200; ++i) zip.file("f" + std::to_string(i), "", ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: not enough disk space: needs 200 inodes (one per file or folder), "},
      {"folders the entries imply run out of inodes", 8 << 20, "nr_inodes=1400", 0,
       [] {
         // Each entry counts once, but its 15 folders take 15 inodes more.
         ZipBuilder zip;
         // Each path has 15 folders, d0 and a to n, plus the file: 16 inodes, so 100 entries need
         // 1600 of the 1400. The count of 100 entries passes the check made ahead, and the
         // shortage shows up as the system's own error.
         for (int i = 0; i < 100; ++i)
           zip.file("d" + std::to_string(i) + "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/f", "",
                    ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: i/o error: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    test::SmallDisk disk(root / "disk", c.disk_bytes, c.mount_options);
    TALVOR_REQUIRE_SMALL_DISK(disk);
    const fs::path data = disk.path() / "data";
    fs::create_directories(data / "versions" / "1.0");
    write_file(data / "versions" / "1.0" / "Talvor.exe", "old game");
    ASSERT_TRUE(write_current_install(data, {"1.0", (data / "versions" / "1.0").string()}));
    const std::string record = read_file(data / "current.json");
    const std::string bytes = c.archive();
    // The archive lies outside the small disk, so it takes none of the space under test.
    write_file(root / "a.zip", bytes);
    const auto before = snapshot(disk.path());
    const std::uint64_t free_before = disk.free_bytes();

    auto result = install_archive(data, root / "a.zip", sha256_hex(bytes), "1.1", c.reserve);
    ASSERT_FALSE(result);
    const std::string text = result.error().text();
    EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
    // Texts about missing space close with the free amount or with what the launcher keeps free;
    // the other errors have no such ending.
    if (text.starts_with("unpack failed: not enough")) {
      EXPECT_TRUE(text.ends_with(" free")) << text;
    }
    EXPECT_EQ(read_file(data / "current.json"), record);
    auto after = snapshot(disk.path());
    after.erase("data/versions");  // created by this first install
    auto expected = before;
    expected.erase("data/versions");
    EXPECT_EQ(after, expected);
    // Compares blocks as well as names: space still held by a deleted but open file would show up
    // here, though the snapshot could not see it.
    EXPECT_EQ(disk.free_bytes(), free_before);
  }
}

// The same archive, with the file system's free space from a test hook: for
// machines where no small file system can be mounted.
TEST(InstallArchiveDisk, DeclaredSizesBeyondTheFreeSpaceByHook) {
  testing::set_free_space_probe(
      [](const fs::path&) -> std::optional<std::uint64_t> { return 1 << 20; });
  Installed env;
  const std::string bytes = ZipBuilder{}.file("huge.pak", std::string(4 << 20, '\0')).bytes();
  write_file(env.data / "tmp" / "a.zip", bytes);
  auto result = install_archive(env.data, env.data / "tmp" / "a.zip", sha256_hex(bytes), "1.1",
                                std::uint64_t{512} << 10);
  // Set back before the first fatal assertion, so that a failure here does not leave later tests
  // with 1 MB of pretended space.
  testing::set_free_space_probe(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "unpack failed: not enough disk space: needs 4.0 MB, 1.0 MB free, of which the "
            "launcher keeps 512 KB free");
  EXPECT_FALSE(fs::exists(env.data / "versions" / "1.1"));
  EXPECT_EQ(read_file(env.data / "current.json"), env.record);
}

// A tree far deeper than the open files a process may have is unpacked,
// replaced and removed, and every directory of it is opened by name in its
// parent only.
TEST(InstallArchiveDisk, ATreeDeeperThanTheOpenFileLimit) {
  constexpr int kLevels = 2000;
  std::string deep;
  for (int i = 0; i < kLevels; ++i) deep += "d/";
  const std::string bytes = ZipBuilder{}
                                .file("Talvor.exe", "game", ZipBuilder::kStored, 0755)
                                .file(deep + "bottom.txt", "bottom", ZipBuilder::kStored)
                                .bytes();
  // On a small memory file system when one can be mounted: its sync costs
  // nothing, whatever the machine's disks are busy with.
  TempDir root;
  test::SmallDisk disk(root / "disk", 64 << 20);
  if (!disk.mounted()) std::cout << "cannot mount a tmpfs (" << disk.error() << "); on disk\n";
  struct {
    fs::path data;
  } env{(disk.mounted() ? disk.path() : root.path()) / "data"};
  fs::create_directories(env.data / "tmp");
  write_file(env.data / "tmp" / "deep.zip", bytes);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The reserve is 0 because the disk has just 64 MB, and a reserve the size of the launcher's 256
  // MB could not be kept on it.
  auto install_deep = [&](const std::string& version) {
    return install_archive(env.data, env.data / "tmp" / "deep.zip", sha256_hex(bytes), version, 0);
  };
  auto first = install_deep("1.1");  // a new version
  auto again = install_deep("1.1");  // the current one, replaced
  // A leftover of another version's failed attempt, removed before unpacking.
  std::error_code copied;
  // Installing 1.2 leaves 1.1 as a version that is no longer current. The tree of 1.2 is then
  // removed alone, and the next call removes versions with whatever is left in it.
  auto leftover = install_deep("1.2");
  if (leftover) copied = remove_tree(env.data / "versions" / "1.2");
  auto removed = remove_tree(env.data / "versions");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The results are checked only after the old limit is back, so a failed assertion cannot leave
  // the process with 256 descriptors.
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(leftover) << leftover.error().text();
  EXPECT_FALSE(copied) << copied.message();
  EXPECT_FALSE(removed) << removed.message();
  EXPECT_FALSE(fs::exists(env.data / "versions"));
  EXPECT_TRUE(fs::exists(env.data / "current.json"));
}

// Removing a path that does not exist counts as success. A link is removed as a link, at the top
// as well as deep in the tree, so outside/kept/file must survive every case.
TEST(RemoveTree, RemovesWhatIsThereAndNothingBeyond) {
  TempDir root;
  fs::create_directories(root / "outside" / "kept");
  write_file(root / "outside" / "kept" / "file", "kept");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}},
      {"a file", [](const fs::path& p) { write_file(p, "x"); }},
      {"a link to a directory",
       [&](const fs::path& p) { fs::create_directory_symlink(root / "outside", p); }},
      {"a tree with links and locked directories",
       [&](const fs::path& p) {
         // Mode 0500 on b forbids deleting its entries, and mode 0 on c forbids even listing them,
         // so both need their permissions changed first. b keeps its search bit, which is why c
         // can still be reached and locked after b.
         fs::create_directories(p / "a" / "b" / "c");
         write_file(p / "a" / "b" / "c" / "f", "f");
         write_file(p / "a" / "g", "g");
         fs::create_directory_symlink(root / "outside", p / "a" / "out");
         fs::create_symlink(root / "outside" / "kept" / "file", p / "a" / "b" / "link");
         ::chmod((p / "a" / "b").c_str(), 0500);
         ::chmod((p / "a" / "b" / "c").c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, which works because the case before it has removed its
    // target.
    const fs::path target = root / "target";
    c.make(target);
    auto removed = remove_tree(target);
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(read_file(root / "outside" / "kept" / "file"), "kept");
  }
}

// The same archive gives the same tree whether one thread or several unpack it.
TEST(ExtractZip, SeveralThreadsGiveTheSameTree) {
  ZipBuilder zip;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    // 7 and 3 share no factor, so the 300 files spread over all 21 combinations of folder and
    // subfolder, and neighbouring entries land in different folders.
    const std::string name = "dir" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) +
                             "/file" + std::to_string(i) + ".dat";
    // Sizes grow by 37 bytes per file, from 100 to 11,163 before the number is added. Odd files
    // are deflated and even ones stored, so both ways of unpacking are mixed.
    std::string content(static_cast<std::size_t>(100 + i * 37), static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    zip.file(name, content, i % 2 ? ZipBuilder::kDeflate : ZipBuilder::kStored);
    files[name] = content;
  }
  TempDir dir;
  zip.write_to(dir / "a.zip");
  const int fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One descriptor serves all three rounds, so an extraction cannot depend on the file position
  // that the one before left. out1, made by a single thread, is what the later trees are compared
  // with.
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    const fs::path out = dir / ("out" + std::to_string(threads));
    fs::create_directories(out);
    auto result =
        zip_extract(fd, out, ExtractOptions{.parallel_from_bytes = 0, .max_threads = threads});
    ASSERT_TRUE(result) << result.error();
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(out / name), content) << name;
    EXPECT_EQ(test::list_tree(out), test::list_tree(dir / "out1"));
  }
  ::close(fd);
}

// However many threads unpack it, extraction stops at the first failing
// entry in central-directory order: everything before it is written, nothing
// after it, not even the directories only later entries need.
TEST(ExtractZip, SeveralThreadsStopAtTheFailingEntry) {
  ZipBuilder zip;
  for (int i = 0; i < 100; ++i) {
    // The first 60 files go to d0 to d4, the rest to late0 to late2. The bad checksum is on f50,
    // so no late folder is needed before the failure and none may appear.
    const std::string dir = i < 60 ? "d" + std::to_string(i % 5) : "late" + std::to_string(i % 3);
    zip.file(dir + "/f" + std::to_string(i) + ".dat",
             std::string(static_cast<std::size_t>(20000 + i * 300), 'x') + std::to_string(i));
    if (i == 50) zip.last().crc32 = 0xdeadbeef;
  }
  TempDir dir;
  zip.write_to(dir / "a.zip");
  const int fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    const fs::path out = dir / ("out" + std::to_string(threads));
    fs::create_directories(out);
    auto result =
        zip_extract(fd, out, ExtractOptions{.parallel_from_bytes = 0, .max_threads = threads});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("invalid Zip archive: ZIP bad CRC: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" should be 0xdeadbeef")) << result.error();
    const auto tree = test::list_tree(out);
    // The failing f50 is counted too, because its data is on disk before its checksum can be
    // compared.
    EXPECT_EQ(tree.size(), 5u + 51u);  // d0..d4 and f0..f50
    EXPECT_EQ(tree, test::list_tree(dir / "out1"));
  }
  ::close(fd);
}

TEST(ExtractZip, LaterEntryOfTheSameNameWins) {
  ZipBuilder zip;
  // b/c.txt and b\c.txt are the same path once backslashes count as separators, so "two" replaces
  // "one".
  zip.file("a.txt", "first").file("b/c.txt", "one").file("a.txt", "second").file("b\\c.txt", "two");
  // Later in the central directory, whatever the order of the data: the data
  // of "third" lies before that of "fourth".
  zip.file("d.txt", "third").file("d.txt", "fourth").central_order({0, 1, 2, 3, 5, 4});
  TempDir dir;
  zip.write_to(dir / "a.zip");
  const int fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  // The default thread count applies here, so the later entry has to win even if another thread
  // finishes the earlier one last.
  fs::create_directories(dir / "out");
  auto result = zip_extract(fd, dir / "out", ExtractOptions{.parallel_from_bytes = 0});
  ::close(fd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(dir / "out" / "a.txt"), "second");
  EXPECT_EQ(read_file(dir / "out" / "b" / "c.txt"), "two");
  EXPECT_EQ(read_file(dir / "out" / "d.txt"), "third");
}

}  // namespace
}  // namespace talvor::install
