/*
 * Pins down how the record of the current install is written to and read from current.json in a
 * data directory. Writing goes through current.json.tmp and a rename, so the tests check the exact
 * bytes, what each kind of failure leaves on disk, and that a concurrent reader sees whole
 * records. Reading gives either a full record or none, with no error detail, while writing reports
 * an error kind and text. Each test that touches the disk works in its own temporary directory.
 */
#include "install/current_install.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace talvor::install {
namespace {

using talvor::test::file_contents;

using namespace std::string_literals;
namespace fs = std::filesystem;

// Binary mode keeps line endings and control bytes exactly as given. The stream closes on return,
// so a read that follows sees all the bytes.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(WriteCurrentInstall, WritesThePrettyFormByteForByteAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const CurrentInstall record{"1.4.2", (dir / "versions" / "1.4.2").string()};
  ASSERT_TRUE(write_current_install(dir.path(), record).has_value());
  // The path is spliced in unescaped, which matches only while the temporary directory's name
  // holds nothing that JSON must escape. The form has two-space indentation and no final newline.
  EXPECT_EQ(file_contents(dir / "current.json"),
            "{\n  \"version\": \"1.4.2\",\n  \"install_path\": \"" + record.install_path + "\"\n}");
  EXPECT_FALSE(fs::exists(dir / "current.json.tmp"));
}

TEST(WriteCurrentInstall, EscapesBackslashesQuotesAndControlsButNotNonAscii) {
  const CurrentInstall record{
      "v1.0",
      "C:\\Users\\Zo\xC3\xAB \"Z\"\\AppData\\Roaming\\\xE9\x9B\xB7\\versions\\v1.0\n\t\x01"};
  auto encoded = encode_current_install(record);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(
      *encoded,
      "{\n  \"version\": \"v1.0\",\n  \"install_path\": "
      "\"C:\\\\Users\\\\Zo\xC3\xAB \\\"Z\\\"\\\\AppData\\\\Roaming\\\\\xE9\x9B\xB7\\\\versions\\\\"
      "v1.0\\n\\t\\u0001\"\n}");
  // Decoding must undo every escape, so the round trip gives back the original bytes.
  auto decoded = decode_current_install(*encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version, record.version);
  EXPECT_EQ(decoded->install_path, record.install_path);
}

TEST(WriteCurrentInstall, ReplacesTheRecordAndAStaleTemporaryFile) {
  test::TempDir dir;
  ASSERT_TRUE(write_current_install(dir.path(), {"1.0", "/old"}).has_value());
  put(dir / "current.json.tmp", std::string(4096, 'x'));  // left by an interrupted write
  ASSERT_TRUE(write_current_install(dir.path(), {"1.1", "/new"}).has_value());
  // The new record is 48 bytes and the stale file was 4096, so any bytes left over from it would
  // show up here.
  EXPECT_EQ(file_contents(dir / "current.json"),
            "{\n  \"version\": \"1.1\",\n  \"install_path\": \"/new\"\n}");
  EXPECT_FALSE(fs::exists(dir / "current.json.tmp"));
  auto read = read_current_install(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, "1.1");
  EXPECT_EQ(read->install_path, "/new");
}

TEST(WriteCurrentInstall, RefusesTextThatIsNotUtf8AndWritesNothing) {
  test::TempDir dir;
  ASSERT_TRUE(write_current_install(dir.path(), {"1.0", "/old"}).has_value());
  const std::string before = file_contents(dir / "current.json");

  // Byte 0xFF never occurs in UTF-8. The version is valid here, so the error has to name the path.
  auto bad_path = write_current_install(dir.path(), {"1.1", "/home/\xFF/versions/1.1"});
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().kind, InstallError::Kind::RecordJson);
  EXPECT_EQ(bad_path.error().text(),
            "current.json is unreadable: path contains invalid UTF-8 characters");

  // An unpaired surrogate, as a Windows path could hold, encoded as bytes.
  auto surrogate = write_current_install(dir.path(), {"1.1", "/home/\xED\xA0\x80"});
  // The bytes ED A0 80 would decode to U+D800, which UTF-8 excludes although the byte pattern
  // looks like a three-byte character.
  ASSERT_FALSE(surrogate.has_value());
  EXPECT_EQ(surrogate.error().kind, InstallError::Kind::RecordJson);

  auto bad_version = write_current_install(dir.path(), {"1.1\xC0", "/home"});
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error().text(),
            "current.json is unreadable: version contains invalid UTF-8 characters");

  // A refused record must not disturb the one already in place.
  EXPECT_EQ(file_contents(dir / "current.json"), before);
  EXPECT_FALSE(fs::exists(dir / "current.json.tmp"));
}

// Tests may run as root, so failures come from the file types involved rather
// than from permissions.
TEST(WriteCurrentInstall, ReportsFileSystemFailuresWithTheSystemTextAndKeepsTheOldRecord) {
  test::TempDir dir;
  ASSERT_TRUE(write_current_install(dir.path(), {"1.0", "/old"}).has_value());
  const std::string before = file_contents(dir / "current.json");

  // The temporary file cannot be created.
  fs::create_directory(dir / "current.json.tmp");
  // A directory now holds the temporary file's name, so opening it for writing fails before
  // current.json is touched.
  auto blocked = write_current_install(dir.path(), {"1.1", "/new"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, InstallError::Kind::Io);
  EXPECT_EQ(blocked.error().text(), "io error: Is a directory");
  EXPECT_EQ(file_contents(dir / "current.json"), before);
  fs::remove(dir / "current.json.tmp");

  // The data directory is gone.
  auto missing = write_current_install(dir / "nowhere", {"1.1", "/new"});
  // The writer does not create a missing data directory; it reports the system's error instead.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory");
}

TEST(WriteCurrentInstall, FailedRenameLeavesTheTemporaryFileAndReadsAsBefore) {
  test::TempDir dir;
  // Something that a file cannot be renamed over.
  fs::create_directories(dir / "current.json" / "inside");
  // The temporary file is written in full here and only the last step fails, because a file cannot
  // replace a directory.
  auto result = write_current_install(dir.path(), {"1.1", "/new"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, InstallError::Kind::Io);
  EXPECT_EQ(result.error().text(), "io error: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "current.json"));
  // After a failed rename the temporary file stays behind; a later write replaces it, and readers
  // ignore it.
  EXPECT_TRUE(fs::exists(dir / "current.json.tmp"));
  EXPECT_FALSE(read_current_install(dir.path()).has_value());
}

// A missing file, a missing data directory and a directory in the file's place all give the same
// empty result.
TEST(ReadCurrentInstall, YieldsNoneWhenThereIsNoReadableFile) {
  test::TempDir dir;
  EXPECT_FALSE(read_current_install(dir.path()).has_value());
  EXPECT_FALSE(read_current_install(dir / "missing").has_value());
  fs::create_directory(dir / "current.json");
  EXPECT_FALSE(read_current_install(dir.path()).has_value());
}

TEST(ReadCurrentInstall, IgnoresAStaleTemporaryFile) {
  test::TempDir dir;
  // The content is a complete, valid record, so a reader that fell back on the temporary file
  // would return a value and fail the test.
  put(dir / "current.json.tmp", R"({"version":"9.9","install_path":"/next"})");
  EXPECT_FALSE(read_current_install(dir.path()).has_value());
}

TEST(ReadCurrentInstall, AcceptsAnyObjectWithBothStringMembers) {
  const std::vector<std::string> accepted = {
      R"({"version":"1.4.2","install_path":"/data/versions/1.4.2"})",
      R"({"install_path":"/data/versions/1.4.2","version":"1.4.2"})",
      "\r\n{ \"version\" :\t\"1.4.2\" ,\r\n \"install_path\" : \"/data/versions/1.4.2\" }\n\n \t",
      R"({"version":"1.4.2","size":[1,{"a":null}],"install_path":"/data/versions/1.4.2","x":{}})",
      R"({"version":"1.4.2","install_path":"/data/versions/1.4.2","version2":1})",
      R"({"\u0076ersion":"1.4.2","install_path":"\/data\/versions\/1.4.2"})",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    // A fresh directory for each text keeps one case from reading the file of the one before.
    test::TempDir dir;
    put(dir / "current.json", text);
    auto record = read_current_install(dir.path());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, "1.4.2");
    EXPECT_EQ(record->install_path, "/data/versions/1.4.2");
  }
  // Neither the tag syntax nor the path is checked.
  test::TempDir dir;
  put(dir / "current.json", R"({"version":"beta","install_path":"/no/such/dir"})");
  auto record = read_current_install(dir.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "beta");
  EXPECT_EQ(record->install_path, "/no/such/dir");
}

TEST(ReadCurrentInstall, YieldsNoneForAnythingElse) {
  const std::vector<std::string> refused = {
      "",
      "null",
      R"(["1.4.2","/data"])",
      R"({"version":"1.4.2"})",
      R"({"version":1,"install_path":"/data"})",
      R"({"version":"1.4.2","install_path":null})",
      R"({"version":"1.4.2","version":"1.4.2","install_path":"/data"})",
      R"({"version":"1.4.2","install_path":"/data"}x)",
      R"({"version":"1.4.2","install_path":"/data"}{})",
      R"({"version":"1.4.2","install_path":"/data"})"s + '\0',
      R"({"Version":"1.4.2","install_path":"/data"})",
      "{\"version\":\"1.4.2\",\"install_path\":\"/da\xFFta\"}",
      "{\"version\":\"1.4.2\",\"install_path\":\"/da\xED\xA0\x80ta\"}",
      R"({"version":"1.4.2","install_path":"/da\udc00ta"})",
      "\xEF\xBB\xBF{\"version\":\"1.4.2\",\"install_path\":\"/data\"}",
      R"({"version":"1.4.2","install_path":"/data")",
      R"({"version":"1.4.2","install_path":"/data",})",
      R"({"version":"1.4.2","install_path":"/data"} // note)",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    put(dir / "current.json", text);
    EXPECT_FALSE(read_current_install(dir.path()).has_value());
  }
}

// A reader that runs while the record is replaced again and again sees one of
// the two records whole every time, never a mixture and never none.
TEST(ReadCurrentInstall, SeesTheOldOrTheNewRecordWhileItIsReplaced) {
  test::TempDir dir;
  // The two records differ in version, letter and length, so a truncated file or a mix of both
  // matches neither.
  const CurrentInstall a{"1.0", std::string(3000, 'a')};
  const CurrentInstall b{"2.0", std::string(9000, 'b')};
  // A record must exist before the reader starts, since a read that finds none counts as bad.
  ASSERT_TRUE(write_current_install(dir.path(), a).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    // The second condition forces at least one read, even if all the writes finish before this
    // thread gets going.
    while (!done.load() || reads.load() == 0) {
      auto record = read_current_install(dir.path());
      const bool whole =
          record && ((record->version == a.version && record->install_path == a.install_path) ||
                     (record->version == b.version && record->install_path == b.install_path));
      if (!whole) ++bad;
      ++reads;
    }
  });
  // The file starts with a, so i = 0 writes b and i = 1 writes a again; every write therefore
  // changes the content.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(write_current_install(dir.path(), i % 2 ? a : b).has_value());
  }
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(DataDirectoryPaths, JoinTheFixedNamesOntoTheDataDirectory) {
  // Paths are compared as text, so none of these directories has to exist. The tag is used as
  // given, with its leading "v" kept.
  const fs::path data = "/home/player/.local/share/com.kestrelworks.talvor-launcher";
  EXPECT_EQ(versions_dir(data), data / "versions");
  EXPECT_EQ(version_dir(data, "v1.4.2"), data / "versions" / "v1.4.2");
  EXPECT_EQ(download_dir(data), data / "tmp");
}

}  // namespace
}  // namespace talvor::install
