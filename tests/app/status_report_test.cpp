/*
 * Checks how the launcher's status is decided and how it is written as JSON. The decision tests
 * put files into a temporary data folder, pass a hand-made manifest or none to
 * build_status_report(), and look at the fields of the result, so no gate is contacted. The JSON
 * tests skip that step: they fill the structs by hand and compare the text from to_json(), which
 * keeps a wrong decision apart from wrong formatting.
 */
#include "app/commands.h"
#include "launcher_version.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

// Server and changelog are fixed, since the status depends on the two versions only; the tests
// compare them just to see that they are passed through.
gate::Manifest manifest(std::string version, std::string min_launcher) {
  gate::Manifest m;
  m.version = std::move(version);
  m.min_launcher_version = std::move(min_launcher);
  m.server = "play.example.test:7777";
  m.changelog = "Fixes";
  return m;
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the caller goes on. An existing file is replaced.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The version folder itself is not created, so the tests show that the report relies on the record
// alone. The version goes in unescaped and must not contain quotes or backslashes.
void install_record(const fs::path& data_dir, const std::string& version) {
  write_file(data_dir / "current.json", "{\n  \"version\": \"" + version +
                                            "\",\n  \"install_path\": \"" +
                                            (data_dir / "versions" / version).string() + "\"\n}");
}

class StatusReportTest : public ::testing::Test {
 protected:
  // Replaces any address already in the environment, for the whole test process, and is not undone
  // afterwards.
  void SetUp() override {
    // The key file is read without any real keyring behind it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvor-test-bus", 1);
  }
  // gtest builds a new fixture for each test and each row, so every one has its own data folder
  // object.
  test::TempDir data_dir_;
};

struct StatusCase {
  // Also becomes part of the gtest name, so it must be unique and made of letters and digits.
  std::string name;
  std::optional<std::string> installed;  // version in current.json, none for no file
  std::optional<gate::Manifest> manifest;
  std::string status;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of StatusCase.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusDecisionTest : public StatusReportTest,
                           public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusDecisionTest, DecidesTheStatus) {
  const StatusCase& c = GetParam();
  if (c.installed) install_record(data_dir_.path(), *c.installed);
  const StatusReport report = build_status_report(data_dir_.path(), c.manifest);
  EXPECT_EQ(report.status, c.status);
  EXPECT_EQ(report.launcher_version, test::kLauncherVersion);
  EXPECT_EQ(report.installed_version, c.installed);
  // The manifest's fields are reported whatever the status is, launcherOutdated included; without
  // a manifest they are empty.
  if (c.manifest) {
    EXPECT_EQ(report.latest_version, c.manifest->version);
    EXPECT_EQ(report.changelog, c.manifest->changelog);
    EXPECT_EQ(report.server, c.manifest->server);
  } else {
    EXPECT_EQ(report.latest_version, std::nullopt);
    EXPECT_EQ(report.changelog, std::nullopt);
    EXPECT_EQ(report.server, std::nullopt);
  }
}

// The rows fix an order: no manifest means offline, then a launcher below the minimum wins over
// anything about the game, and only then are the game versions compared. Parts compare as numbers,
// so 1.10 is newer than 1.9, although as text it would sort before it. A leading v is ignored, and
// 1 counts as older than 1.0. An installed version newer than the latest is upToDate, so no
// downgrade is offered.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusDecisionTest,
    ::testing::Values(
        StatusCase{"OfflineWithInstall", "1.0", std::nullopt, "offline"},
        StatusCase{"OfflineWithoutInstall", std::nullopt, std::nullopt, "offline"},
        StatusCase{"LauncherOutdatedWithoutInstall", std::nullopt,
                   manifest("1.0", test::kNewerLauncherVersion), "launcherOutdated"},
        StatusCase{"LauncherOutdatedEvenWhenCurrent", "1.0",
                   manifest("1.0", "v" + test::kNewerLauncherVersion), "launcherOutdated"},
        StatusCase{"LauncherOutdatedAndGameOld", "0.9",
                   manifest("1.0", test::kNewerLauncherVersion), "launcherOutdated"},
        StatusCase{"MinLauncherEqualIsNotOutdated", "1.0", manifest("1.0", test::kLauncherVersion),
                   "upToDate"},
        StatusCase{"MinLauncherEquivalentTagIsNotOutdated", "1.0",
                   manifest("1.0", "v" + test::kLauncherVersion), "upToDate"},
        StatusCase{"NothingInstalled", std::nullopt, manifest("1.0", "0"), "updateAvailable"},
        StatusCase{"NewerGame", "1.0", manifest("1.1", "0"), "updateAvailable"},
        StatusCase{"NewerByLength", "1", manifest("1.0", "0"), "updateAvailable"},
        StatusCase{"NumericNotTextual", "1.9", manifest("1.10", "0"), "updateAvailable"},
        StatusCase{"EqualVersions", "1.1", manifest("1.1", "0"), "upToDate"},
        StatusCase{"EquivalentTags", "v1.1", manifest("1.1", "0.0.9"), "upToDate"},
        StatusCase{"InstalledNewerThanLatest", "2.0", manifest("1.1", "0"), "upToDate"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// The records are, in turn, cut off, not JSON, without a version, and empty. Each must lead to an
// offer to update rather than to an error.
TEST_F(StatusReportTest, UnreadableCurrentRecordCountsAsNoInstallation) {
  for (const std::string_view broken :
       {std::string_view("{\"version\": \"1.0\""), std::string_view("not json"),
        std::string_view("{\"install_path\": \"/x\"}"), std::string_view("")}) {
    write_file(data_dir_ / "current.json", broken);
    const StatusReport report = build_status_report(data_dir_.path(), manifest("1.0", "0"));
    EXPECT_EQ(report.installed_version, std::nullopt) << broken;
    EXPECT_EQ(report.status, "updateAvailable") << broken;
  }
  // A folder in place of the file exists but cannot be read as a record. The file has to go first,
  // as create_directory does not replace it.
  fs::remove(data_dir_ / "current.json");
  fs::create_directory(data_dir_ / "current.json");
  EXPECT_EQ(build_status_report(data_dir_.path(), manifest("1.0", "0")).status, "updateAvailable");
}

// The file is looked at anew on each call, so adding or removing it shows at once. One holding
// only white space counts as no key.
TEST_F(StatusReportTest, HasInviteKeyFollowsTheKeyFile) {
  EXPECT_FALSE(build_status_report(data_dir_.path(), std::nullopt).has_invite_key);
  write_file(data_dir_ / "invite_key", " \t\r\n");
  EXPECT_FALSE(build_status_report(data_dir_.path(), std::nullopt).has_invite_key);
  write_file(data_dir_ / "invite_key", "ALPHA-KEY-1\n");
  EXPECT_TRUE(build_status_report(data_dir_.path(), std::nullopt).has_invite_key);
  // The key plays no part in the status itself.
  EXPECT_EQ(build_status_report(data_dir_.path(), manifest("1.0", "0")).status, "updateAvailable");
  fs::remove(data_dir_ / "invite_key");
  EXPECT_FALSE(build_status_report(data_dir_.path(), manifest("1.0", "0")).has_invite_key);
}

// Between them the two reports show each optional field both set and unset; an unset one must
// appear as null, not be left out.
TEST(StatusReportJson, WritesAllSevenKeysInOrderWithNulls) {
  StatusReport offline;
  offline.launcher_version = "9.8.7";
  offline.installed_version = "1.0";
  offline.has_invite_key = true;
  offline.status = "offline";
  EXPECT_EQ(to_json(offline),
            R"({"launcherVersion":"9.8.7","installedVersion":"1.0","latestVersion":null,)"
            R"("changelog":null,"server":null,"hasInviteKey":true,"status":"offline"})");

  StatusReport full;
  full.launcher_version = "9.8.7";
  full.latest_version = "1.1";
  // Newline, quotes and backslash need escaping in JSON, while the UTF-8 bytes must come through
  // unchanged.
  full.changelog = "Line one\nLine \"two\" \\ caf\xc3\xa9 \xe2\x9c\x93";
  full.server = "eu.example.test:7777";
  full.status = "updateAvailable";
  // The expected text leaves the raw literal for the UTF-8 bytes, because in a raw literal \xc3
  // would be four plain characters.
  EXPECT_EQ(
      to_json(full),
      R"({"launcherVersion":"9.8.7","installedVersion":null,"latestVersion":"1.1",)"
      R"("changelog":"Line one\nLine \"two\" \\ caf)"
      "\xc3\xa9 \xe2\x9c\x93"
      R"(","server":"eu.example.test:7777","hasInviteKey":false,"status":"updateAvailable"})");
}

TEST(StatusReportJson, ControlCharactersAndBadBytesStayValidJson) {
  StatusReport report;
  report.launcher_version = "9.8.7";
  report.installed_version = std::string("1.0\x01", 4);
  report.changelog = "bad \xff byte";
  report.status = "upToDate";
  const std::string json = to_json(report);
  EXPECT_NE(json.find(R"("installedVersion":"1.0\u0001")"), std::string::npos) << json;
  EXPECT_NE(json.find("\"changelog\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
}

TEST(UpdateProgressJson, TotalIsNullNotAbsent) {
  EXPECT_EQ(to_json(UpdateProgress{0, std::nullopt}), R"({"downloaded":0,"total":null})");
  EXPECT_EQ(to_json(UpdateProgress{1024, 4096}), R"({"downloaded":1024,"total":4096})");
  // The largest 64-bit unsigned value: passing through a double would round it up to
  // 18446744073709551616, and a signed type would make it -1.
  EXPECT_EQ(to_json(UpdateProgress{18446744073709551615ull, 18446744073709551615ull}),
            R"({"downloaded":18446744073709551615,"total":18446744073709551615})");
}

}  // namespace
}  // namespace talvor::app
