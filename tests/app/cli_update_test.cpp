// The update command end to end: the real executable in its command-line
// mode, the development gate server and the scripted one, real archives and
// a temporary data folder.

#include "gate/records.h"
#include "launcher_harness.h"
#include "launcher_version.h"
#include "report_fields.h"
#include "scripted_gate.h"
#include "support/http_servers.h"
#include "support/unreachable_url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace talvor::test {
namespace {

// Runs the launcher as a child process against a local gate and checks its exit code, its last
// error line, its one-line JSON report and the data folder. DevGate serves a folder of builds and
// takes switches that make it misbehave, while ScriptedGate answers with whatever a test sets. A
// test stores the key before it updates, and may then move the same data folder to another gate.
// Failure tests mostly compare a DiskState from before with one from after, to show what a failed
// update leaves alone. The last tests cover control characters in gate text and the --dev-server
// option.
constexpr std::string_view KEY = "ALPHA-7Q2-KEY";

// Builds the report that status and a successful update print. An absent value is expected as JSON
// null, not as an empty string or a missing field.
ReportFields report_fields(std::optional<std::string> installed, std::optional<std::string> latest,
                           std::optional<std::string> changelog, std::optional<std::string> server,
                           bool has_key, std::string_view status) {
  // The return type is spelled out because the two branches return different types, a string and a
  // null pointer.
  auto value = [](const std::optional<std::string>& text) -> ReportValue {
    if (text) return *text;
    return nullptr;
  };
  return {{"installedVersion", value(installed)},
          {"latestVersion", value(latest)},
          {"changelog", value(changelog)},
          {"server", value(server)},
          {"hasInviteKey", has_key},
          {"status", std::string(status)}};
}

// The text the development gate puts in its manifest. It uses the tag as announced, so "v1.0"
// gives "Talvor v1.0, development build".
std::string dev_changelog(std::string_view version) {
  return "Talvor " + std::string(version) + ", development build";
}

// Entries look like "GET /manifest 200". A prefix with the status counts only those answers, while
// "POST /download" alone counts requests with any outcome.
std::size_t count_prefix(const std::vector<std::string>& requests, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](auto& r) {
    return std::string_view(r).starts_with(prefix);
  }));
}

// What an update may touch, to compare before and after.
struct DiskState {
  // Kept apart from the list below, because a missing folder and an empty one both give an empty
  // set.
  bool tmp_exists = false;
  std::set<std::string> tmp;
  std::set<std::string> versions;
  // The full text of current.json, so a record rewritten with other content counts as a change.
  std::optional<std::string> current;

  // The invite key is not part of the state. A data folder with nothing but a key therefore still
  // equals DiskState{}.
  bool operator==(const DiskState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiskState. Without it a failed comparison would print raw bytes.
void PrintTo(const DiskState& s, std::ostream* os) {
  *os << "tmp " << (s.tmp_exists ? "present" : "absent") << " {";
  for (auto& e : s.tmp) *os << e << " ";
  *os << "} versions {";
  for (auto& e : s.versions) *os << e << " ";
  *os << "} current " << s.current.value_or("(none)");
}

class CliUpdateTest : public ::testing::Test {
 protected:
  DiskState disk() const {
    DiskState state;
    const fs::path data = sandbox_.data_dir();
    state.tmp_exists = fs::exists(data / "tmp");
    state.tmp = tree(data / "tmp");
    state.versions = tree(data / "versions");
    if (fs::exists(data / "current.json")) state.current = read_file(data / "current.json");
    return state;
  }

  // The key goes in through standard input, so it does not appear among the command's arguments.
  void store_key(const std::string& url, std::string_view key = KEY) {
    const ProcessResult stored = sandbox_.run(url, {"set-invite-key"}, std::string(key) + "\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  // Byte for byte what the launcher writes: two spaces of indent, an absolute install path and no
  // line break at the end.
  std::string expected_record(std::string_view version) const {
    return "{\n  \"version\": \"" + std::string(version) + "\",\n  \"install_path\": \"" +
           (sandbox_.data_dir() / "versions" / version).string() + "\"\n}";
  }

  // Installs 1.0.0 from a gate of its own, as an earlier session would have.
  void install_first_version() {
    BuildsFolder builds;
    builds.add_sample("1.0.0");
    // The gate is gone when this returns, so callers start one of their own. The stored key stays
    // in the data folder and suits any gate that accepts KEY.
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--quiet"});
    store_key(gate.url());
    const ProcessResult updated = sandbox_.run(gate.url(), {"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
  }

  // The text has to be the whole last line, so an added prefix fails. Standard output stays empty:
  // a failed command prints no report.
  static void expect_failure(const ProcessResult& result, const std::string& text) {
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(last_line(result.err), text);
    EXPECT_EQ(result.out, "");
  }

  LauncherSandbox sandbox_;
};

TEST_F(CliUpdateTest, FreshInstallStoresKeyInstallsAndPlays) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  // The server name contains spaces on purpose: further down it has to reach the game as a single
  // argument.
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--server",
                "eu west 1.example.test:7777"});

  const ProcessResult before = sandbox_.run(gate.url(), {"status"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  // status works without a key. It reads the manifest, and only the download needs a grant.
  EXPECT_TRUE(status_line_has(
      before.out, report_fields(std::nullopt, "1.0.0", dev_changelog("1.0.0"),
                                "eu west 1.example.test:7777", false, "updateAvailable")));
  EXPECT_EQ(before.err, "");

  // Pasted with white space around it: stored without.
  const ProcessResult stored =
      sandbox_.run(gate.url(), {"set-invite-key"}, "  " + std::string(KEY) + "\r\n");
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "");

  const ProcessResult updated = sandbox_.run(gate.url(), {"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  // A finished update prints the same report as status, now with the new version as installed.
  EXPECT_TRUE(
      status_line_has(updated.out, report_fields("1.0.0", "1.0.0", dev_changelog("1.0.0"),
                                                 "eu west 1.example.test:7777", true, "upToDate")));
  EXPECT_EQ(updated.err, "") << "no progress bar without a terminal";

  const fs::path data = sandbox_.data_dir();
  EXPECT_EQ(read_file(data / "current.json"), expected_record("1.0.0"));
  // The record is first written under this name, so a leftover would mean that the switch to the
  // new record was not completed.
  EXPECT_FALSE(fs::exists(data / "current.json.tmp"));
  EXPECT_EQ(tree(data / "versions"),
            (std::set<std::string>{"1.0.0/", "1.0.0/Talvor.exe", "1.0.0/version.txt", "1.0.0/data/",
                                   "1.0.0/data/readme.txt"}));
  // The archive is deleted after the installation, but the folder itself stays.
  EXPECT_TRUE(fs::is_directory(data / "tmp"));
  EXPECT_TRUE(fs::is_empty(data / "tmp"));

  const ProcessResult played = sandbox_.run(gate.url(), {"play"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  const GameReport game = sandbox_.wait_for_game();
  // The game gets its own full path and the server from the manifest, spaces intact.
  EXPECT_EQ(game.argv, (std::vector<std::string>{(data / "versions/1.0.0/Talvor.exe").string(),
                                                 "eu west 1.example.test:7777"}));
  EXPECT_EQ(game.cwd, (data / "versions/1.0.0").string());

  const std::vector<std::string> requests = gate.stop();
  EXPECT_EQ(count_prefix(requests, "POST /download 200"), 1u);
  EXPECT_EQ(count_prefix(requests, "GET /builds/Talvor-1.0.0.zip 200"), 1u);
  // One request each from status, update and play. Storing the key asks the gate for nothing.
  EXPECT_EQ(count_prefix(requests, "GET /manifest 200"), 3u);
}

TEST_F(CliUpdateTest, UpdateToNewerVersionKeepsTheOldDirectory) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY)});
  store_key(gate.url());
  ASSERT_EQ(sandbox_.run(gate.url(), {"update"}).exit_code, 0);

  // Added while the gate is running: the next manifest already announces the new build.
  builds.add_sample("1.1.0");
  const ProcessResult status = sandbox_.run(gate.url(), {"status"});
  // Searched as raw text, which also pins that the two fields stand next to each other in this
  // order.
  EXPECT_NE(status.out.find(R"("installedVersion":"1.0.0","latestVersion":"1.1.0")"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(R"("status":"updateAvailable")"), std::string::npos);

  const ProcessResult updated = sandbox_.run(gate.url(), {"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_TRUE(status_line_has(updated.out, report_fields("1.1.0", "1.1.0", dev_changelog("1.1.0"),
                                                         "127.0.0.1:7777", true, "upToDate")));
  const fs::path data = sandbox_.data_dir();
  EXPECT_EQ(read_file(data / "current.json"), expected_record("1.1.0"));
  // The old version stays on disk after the switch. Removing it is not the update's task.
  EXPECT_TRUE(fs::exists(data / "versions/1.0.0/Talvor.exe"));
  EXPECT_TRUE(fs::exists(data / "versions/1.1.0/Talvor/Talvor.exe"));
  EXPECT_TRUE(fs::is_empty(data / "tmp"));

  // Current now: a second update answers at once and fetches nothing.
  const ProcessResult again = sandbox_.run(gate.url(), {"update"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, updated.out);

  // The 1.1.0 build wraps the game in a folder: it starts from there.
  ASSERT_EQ(sandbox_.run(gate.url(), {"play"}).exit_code, 0);
  const GameReport game = sandbox_.wait_for_game();
  EXPECT_EQ(game.argv,
            (std::vector<std::string>{(data / "versions/1.1.0/Talvor/Talvor.exe").string(),
                                      "127.0.0.1:7777"}));
  EXPECT_EQ(game.cwd, (data / "versions/1.1.0/Talvor").string());

  const std::vector<std::string> requests = gate.stop();
  // One grant for each version, although update ran three times. The prefix carries no status, so
  // a refused attempt would have been counted too.
  EXPECT_EQ(count_prefix(requests, "POST /download"), 2u);
  EXPECT_EQ(count_prefix(requests, "GET /builds/"), 2u);
}

TEST_F(CliUpdateTest, ProgressBarOnlyOnATerminal) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--quiet"});
  store_key(gate.url());
  // Started directly because sandbox_.run() gives the command no terminal, and the bar depends on
  // standard error being one.
  ChildProcess update(LAUNCHER_BINARY, {"update"}, sandbox_.env(gate.url()),
                      {.input = {}, .stderr_is_terminal = true});
  const ProcessResult result = update.wait();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The unit follows the archive's size, which depends on the build: 1,048,575 bytes are shown in
  // KB, 1,048,576 in MB.
  const std::string size =
      read_file(builds.path() / "Talvor-1.0.0.zip").size() < 1024 * 1024 ? " KB / " : " MB / ";
  EXPECT_NE(result.err.find("100%"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(size), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("/s"), std::string::npos) << result.err;
  // Taken with the 100% above, this shows that the bar is brought to its end and not left at its
  // last intermediate state.
  EXPECT_NE(result.err.find("0:00 left"), std::string::npos) << result.err;
  // The bar goes to standard error only, so standard output is still the single report line a
  // script can read.
  EXPECT_EQ(lines(result.out).size(), 1u);
}

TEST_F(CliUpdateTest, NoInviteKeyStoredMakesNoRequest) {
  ScriptedGate gate;
  const ProcessResult result = sandbox_.run(gate.base_url(), {"update"});
  expect_failure(result, "no invite key stored");
  // The key is checked before the manifest is fetched, so the gate sees nothing at all.
  EXPECT_TRUE(gate.requests().empty());
  EXPECT_EQ(disk(), DiskState{});
}

TEST_F(CliUpdateTest, DataFolderThatCannotBeCreated) {
  // Creating a folder where a regular file stands fails with "File exists", the text expected for
  // each command below.
  write_file(sandbox_.data_dir(), "a file where the folder belongs");
  ScriptedGate gate;
  // All four commands need the data folder and give the same plain message. The input matters only
  // to set-invite-key.
  for (const char* command : {"update", "status", "play", "set-invite-key"}) {
    const ProcessResult result = sandbox_.run(gate.base_url(), {command}, "KEY\n");
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_EQ(last_line(result.err), "File exists") << command;
  }
  // The folder is prepared before the network is used, so not even status reached the gate.
  EXPECT_TRUE(gate.requests().empty());
}

TEST_F(CliUpdateTest, ManifestFailuresAreReportedWithoutPrefix) {
  ScriptedGate scripted;
  store_key(scripted.base_url());
  // Taken after the key is stored, so that only the failed updates could make a difference.
  const DiskState untouched = disk();

  const UnreachableUrl unreachable;
  const std::string& nowhere = unreachable.url();
  expect_failure(sandbox_.run(nowhere, {"update"}),
                 "network error: error sending request for url (" + nowhere + "/manifest)");

  // The status decides the message: the body "{}" is not examined for missing fields.
  scripted.set_manifest({503, "{}"});
  expect_failure(sandbox_.run(scripted.base_url(), {"update"}), "gate returned HTTP 503");

  const std::string broken =
      R"({"version":"1.1.0","server":"s","minLauncherVersion":"0.1.0",)"
      R"("changelog":"c","files":{"win64":{"path":"p","sha256":"x","size":1}}})";
  scripted.set_manifest({200, broken});
  // The expected text comes from the parser itself. The test pins that its message arrives without
  // a prefix, not how it is worded.
  expect_failure(sandbox_.run(scripted.base_url(), {"update"}),
                 gate::parse_manifest(broken).error().text());
  // A manifest that cannot be used ends the update before a grant is asked for.
  EXPECT_EQ(scripted.count("POST /download"), 0u);
  EXPECT_EQ(disk(), untouched);
}

TEST_F(CliUpdateTest, OutdatedLauncherMayNotUpdate) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  {
    // First with nothing installed, then again below over an existing game: the refusal must hold
    // in both cases.
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--min-launcher",
                  kNewerLauncherVersion});
    store_key(gate.url());
    expect_failure(sandbox_.run(gate.url(), {"update"}),
                   "launcher update required before the game can update");
    // The refusal comes before any folder is created, tmp included.
    EXPECT_EQ(disk(), DiskState{});
    EXPECT_EQ(count_prefix(gate.stop(), "POST /download"), 0u);
  }
  // Uses a gate without a minimum launcher version, so this installation goes through.
  install_first_version();
  builds.add_sample("1.1.0");
  const DiskState installed = disk();
  // The minimum carries a leading "v" this time, which has to be read as the same version.
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--min-launcher",
                "v" + kNewerLauncherVersion});
  expect_failure(sandbox_.run(gate.url(), {"update"}),
                 "launcher update required before the game can update");
  EXPECT_EQ(disk(), installed);
  EXPECT_EQ(count_prefix(gate.stop(), "POST /download"), 0u);
}

TEST_F(CliUpdateTest, CurrentGameIsNotDownloadedAgain) {
  install_first_version();
  const DiskState installed = disk();
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  // An installed version newer than the manifest's counts as current too.
  for (const char* announced : {"1.0.0", "v1.0", "0.9"}) {
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY),
                  "--manifest-version", announced});
    const ProcessResult result = sandbox_.run(gate.url(), {"update"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The report repeats the tag as the gate announced it, "v1.0" and not a tidied "1.0.0".
    EXPECT_TRUE(
        status_line_has(result.out, report_fields("1.0.0", announced, dev_changelog(announced),
                                                  "127.0.0.1:7777", true, "upToDate")));
    EXPECT_EQ(count_prefix(gate.stop(), "POST /download"), 0u) << announced;
    EXPECT_EQ(disk(), installed);
  }
}

// An entry is a folder only when its name ends with a slash: a file entry
// that its attributes mark as a folder (as some archivers write them) is
// installed as the file it is, and the game starts from it.
TEST_F(CliUpdateTest, FileEntriesMarkedAsFoldersAreInstalledAsFiles) {
  struct Row {
    std::string name;
    std::uint16_t version_made_by;
    std::uint32_t external_attributes;
    bool executable;  // the DOS row carries no Unix mode: played by the Windows suite
  };
  // The high byte of version_made_by names the system that wrote the entry: 3 is Unix, so (3 << 8)
  // | 20 is 788, and a plain 20 is DOS. Unix keeps the file mode in the upper 16 bits of the
  // attributes, where 040755 says folder. DOS uses bit 0x10 of the low byte for the same.
  const std::vector<Row> rows = {
      {"Unix directory mode", (3 << 8) | 20, std::uint32_t{040755} << 16, true},
      {"DOS directory attribute", 20, 0x10, false},
  };
  const std::string binary = read_file(SAMPLE_GAME_BINARY);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a data folder of its own. In a shared one the second row would find 1.1.0
    // already installed and unpack nothing.
    LauncherSandbox sandbox;
    ScriptedGate gate;
    const ProcessResult stored =
        sandbox.run(gate.base_url(), {"set-invite-key"}, std::string(KEY) + "\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    ZipBuilder zip;
    zip.file("Talvor.exe", binary, ZipBuilder::kDeflate, 0755);
    // These overwrite what file() has just set, and have to come before the next file(), because
    // last() is the latest entry added.
    zip.last().version_made_by = row.version_made_by;
    zip.last().external_attributes = row.external_attributes;
    zip.file("version.txt", "1.1.0\n");
    gate.set_manifest({200, manifest_json("1.1.0")});
    gate.publish("game.zip", zip.bytes(), "1.1.0");

    const ProcessResult updated = sandbox.run(gate.base_url(), {"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    const fs::path game = sandbox.data_dir() / "versions" / "1.1.0" / "Talvor.exe";
    // symlink_status does not follow links, so a link to a regular file would not pass.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(game)));
    EXPECT_EQ(read_file(game), binary);
    if (!row.executable) continue;
    const ProcessResult played = sandbox.run(gate.base_url(), {"play"});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_EQ(sandbox.wait_for_game().cwd, game.parent_path().string());
  }
}

TEST_F(CliUpdateTest, GrantFailures) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  {
    // The stored key is KEY while this gate accepts only another one, so the grant is what gets
    // refused.
    DevGate gate({"--builds", builds.path().string(), "--key", "SOMEONE-ELSE"});
    store_key(gate.url());
    const ProcessResult result = sandbox_.run(gate.url(), {"update"});
    expect_failure(result, "invite key rejected");
    // The whole error output is searched, not just its last line.
    EXPECT_EQ(result.err.find(KEY), std::string::npos) << "the key is never shown";
  }
  {
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY),
                  "--download-status", "500"});
    expect_failure(sandbox_.run(gate.url(), {"update"}), "gate returned HTTP 500");
  }
  {
    // The gate grants a version whose tag is malformed. The tag would name a directory under
    // versions/, so it is checked before anything is fetched.
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--grant-version",
                  "1.2-beta"});
    expect_failure(sandbox_.run(gate.url(), {"update"}),
                   R"(version tag "1.2-beta" is not a valid version (expected v?[0-9][0-9.]*))");
    EXPECT_EQ(count_prefix(gate.stop(), "GET /builds/"), 0u);
  }
  ScriptedGate scripted;
  const std::string broken = R"({"url":"http://127.0.0.1:1/x","sha256":"ab","version":"1.1"})";
  scripted.set_grant({200, broken});
  // As with the manifest, the parser's own message is expected unchanged.
  expect_failure(sandbox_.run(scripted.base_url(), {"update"}),
                 gate::parse_download_grant(broken).error().text());
  // The key travels in the request body, exactly as stored.
  ASSERT_EQ(scripted.grant_request_bodies().size(), 1u);
  EXPECT_EQ(scripted.grant_request_bodies()[0],
            R"({"key":")" + std::string(KEY) + R"(","platform":"win64"})");
  // After four failures in a row not even tmp exists: the download folder is made only once a
  // usable grant is there.
  EXPECT_EQ(disk(), DiskState{});
}

TEST_F(CliUpdateTest, GrantRequestThatGetsNoAnswer) {
  // A gate that answers the manifest and hangs up on the grant request.
  const std::string manifest = manifest_json("1.1.0");
  // The exact content-length tells the client where the manifest ends, so it can accept it without
  // waiting for the connection to close.
  const std::string answer = response_head(200, "OK",
                                           "content-type: application/json\r\ncontent-length: " +
                                               std::to_string(manifest.size()) + "\r\n") +
                             manifest;
  // The loop serves any number of manifest requests on one connection. Any other request ends the
  // coroutine with nothing written, and the client sees its connection closed.
  RawServer gate([answer](RawConnection& connection) -> asio::awaitable<void> {
    for (;;) {
      const std::string head = co_await connection.read_head();
      if (!head.starts_with("GET /manifest ")) co_return;
      if (!co_await connection.write(answer)) co_return;
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(gate.port());
  store_key(base);
  // The address in the message is that of the grant request, which shows that the manifest step
  // had succeeded.
  expect_failure(sandbox_.run(base, {"update"}),
                 "network error: error sending request for url (" + base + "/download)");
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "tmp"));
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "versions"));
}

TEST_F(CliUpdateTest, DownloadFailuresLeaveAnEmptyDownloadFolder) {
  install_first_version();
  const DiskState installed = disk();
  // What each failure below should leave: the installed game and its record as they were, and a
  // download folder that exists but is empty.
  DiskState after_failed_download = installed;
  after_failed_download.tmp_exists = true;
  after_failed_download.tmp.clear();
  // Leftovers of an earlier run are cleared first.
  fs::create_directories(sandbox_.data_dir() / "tmp/old");
  write_file(sandbox_.data_dir() / "tmp/old/leftover.bin", "x");

  ScriptedGate scripted;
  // The grant is well formed but points to an archive that was not published, so the gate answers
  // 404. The digest is never compared, because no archive arrives.
  scripted.set_grant(
      {200, grant_json(scripted.archive_url("missing.zip"), std::string(64, 'a'), 10, "1.1.0")});
  expect_failure(sandbox_.run(scripted.base_url(), {"update"}),
                 "download failed: HTTP status client error (404 Not Found) for url (" +
                     scripted.archive_url("missing.zip") + ")");
  EXPECT_EQ(disk(), after_failed_download);

  BuildsFolder builds;
  builds.add_sample("1.1.0");
  const std::string archive_url_prefix = "/builds/Talvor-1.1.0.zip";
  {
    // The gate stops after 3000 bytes of the archive, so the transfer breaks in the middle and the
    // partial file has to be cleared away.
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--cut-archive-at",
                  "3000"});
    const ProcessResult result = sandbox_.run(gate.url(), {"update"});
    expect_failure(result, "download failed: request or response body error for url (" +
                               gate.url() + archive_url_prefix + ")");
    EXPECT_EQ(disk(), after_failed_download);
  }

  // A version tag too long to name a file: the archive cannot be created.
  const std::string long_version(300, '1');
  // File names on Linux are usually limited to 255 bytes, and the tag alone has 300. The tag
  // itself is valid, all digits, so the failure comes only when the file is created.
  scripted.publish("long.zip", read_file(builds.path() / "Talvor-1.1.0.zip"), long_version);
  const ProcessResult result = sandbox_.run(scripted.base_url(), {"update"});
  expect_failure(result, "io error: File name too long");
  EXPECT_EQ(disk(), after_failed_download);
}

TEST_F(CliUpdateTest, InstallationFailures) {
  install_first_version();
  const fs::path data = sandbox_.data_dir();
  BuildsFolder builds;
  builds.add_sample("1.1.0");
  const std::string archive = read_file(builds.path() / "Talvor-1.1.0.zip");
  // The record of 1.0.0, which has to stay in force through each failure below.
  const std::string record = read_file(data / "current.json");
  {
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--wrong-digest"});
    // Rebuilds the digest the gate announces: the true one with its last digit replaced. A final 0
    // becomes 1 and anything else becomes 0, so the result differs from the true digest in each
    // case.
    std::string wrong = sha256_hex(archive);
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    expect_failure(sandbox_.run(gate.url(), {"update"}),
                   "sha256 mismatch: expected " + wrong + ", got " + sha256_hex(archive));
    // The complete archive stays for inspection; nothing else moved.
    EXPECT_EQ(read_file(data / "tmp/Talvor-1.1.0.zip"), archive);
    EXPECT_EQ(tree(data / "tmp"), std::set<std::string>{"Talvor-1.1.0.zip"});
    // The digest is checked before unpacking, so no directory for the new version was made.
    EXPECT_FALSE(fs::exists(data / "versions/1.1.0"));
    EXPECT_EQ(read_file(data / "current.json"), record);
  }

  // The right digest of something that is no archive at all.
  ScriptedGate scripted;
  scripted.publish("Talvor-1.2.zip", "this is not a zip archive", "1.2");
  const ProcessResult unpacked = sandbox_.run(scripted.base_url(), {"update"});
  // Only the start of the message is pinned, since the rest depends on how the unpacking failed.
  EXPECT_EQ(unpacked.exit_code, 1);
  EXPECT_TRUE(last_line(unpacked.err).starts_with("unpack failed: ")) << unpacked.err;
  // Nothing names the new version, so its directory goes with the failure.
  EXPECT_FALSE(fs::exists(data / "versions/1.2"));
  // The archive is kept here as well: its digest was right, and only its content could not be
  // used.
  EXPECT_EQ(read_file(data / "tmp/Talvor-1.2.zip"), "this is not a zip archive");
  EXPECT_EQ(read_file(data / "current.json"), record);

  // The new record cannot be written: the version is unpacked but not current.
  fs::create_directories(data / "current.json.tmp/blocked");
  // A folder with something in it now stands where the new record is first written, so that file
  // cannot be created. Everything before this step works as usual.
  scripted.publish("Talvor-1.1.0.zip", archive, "1.1.0");
  const ProcessResult recorded = sandbox_.run(scripted.base_url(), {"update"});
  EXPECT_EQ(recorded.exit_code, 1);
  EXPECT_TRUE(last_line(recorded.err).starts_with("io error: ")) << recorded.err;
  // The version is complete on disk, yet the old record still decides what is installed.
  EXPECT_TRUE(fs::exists(data / "versions/1.1.0/Talvor/Talvor.exe"));
  EXPECT_EQ(read_file(data / "current.json"), record);
  // The archive is cleared only after the record is written, so it is still here.
  EXPECT_EQ(read_file(data / "tmp/Talvor-1.1.0.zip"), archive);

  // Once the obstacle is gone the same update goes through.
  fs::remove_all(data / "current.json.tmp");
  // The directory left by the failed attempt does not stand in the way of a second one.
  const ProcessResult retried = sandbox_.run(scripted.base_url(), {"update"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(read_file(data / "current.json"), expected_record("1.1.0"));
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
}

TEST(CliUpdateRecord, RecordThatCannotBeEncodedLeavesTheOldOneInForce) {
  // A data folder whose path is not UTF-8 cannot be written into current.json.
  LauncherSandbox sandbox("data-\xff\xfe");
  ScriptedGate scripted;
  // Storing the key works, because it does not write the folder's path anywhere.
  ASSERT_EQ(sandbox.run(scripted.base_url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
  scripted.publish("Talvor-1.1.0.zip", game_build("1.1.0").bytes(), "1.1.0");
  const ProcessResult result = sandbox.run(scripted.base_url(), {"update"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(last_line(result.err),
            "current.json is unreadable: path contains invalid UTF-8 characters");
  // Unpacking works with any path the system accepts. Only the record needs it as text, so the
  // failure comes at that last step.
  EXPECT_TRUE(fs::exists(sandbox.data_dir() / "versions/1.1.0/Talvor.exe"));
  // There was no earlier record here, so none may appear, not even a partial one.
  EXPECT_FALSE(fs::exists(sandbox.data_dir() / "current.json"));
}

TEST_F(CliUpdateTest, GrantedVersionOtherThanTheManifestsIsInstalledUnderItsOwnTag) {
  ScriptedGate scripted;
  store_key(scripted.base_url());
  // The gate announces 1.1.0 but grants 1.0.5, as it might if a release were changed between the
  // two requests.
  scripted.set_manifest({200, manifest_json("1.1.0")});
  scripted.publish("Talvor-1.0.5.zip", game_build("1.0.5").bytes(), "1.0.5");
  const ProcessResult result = sandbox_.run(scripted.base_url(), {"update"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The update succeeds and still reports updateAvailable, because 1.0.5 is lower than the
  // announced 1.1.0. It does not try again by itself.
  EXPECT_TRUE(status_line_has(
      result.out,
      report_fields("1.0.5", "1.1.0", "Release notes", "127.0.0.1:7777", true, "updateAvailable")));
  EXPECT_EQ(read_file(sandbox_.data_dir() / "current.json"), expected_record("1.0.5"));
}

}  // namespace
}  // namespace talvor::test

namespace talvor::test {
namespace {

// Whether `text` holds a byte a terminal could take as a control: C0 other
// than the line break, DEL, a C1 control in UTF-8, or a stray 8-bit byte.
bool has_raw_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then 0xc2 would be negative and pass for a C0 control in the
    // comparison below.
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

TEST_F(CliUpdateTest, OutsideControlCharactersNeverReachTheTerminalRaw) {
  // Clear the screen, set the title, and a C1 "CSI" in UTF-8.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "31m\r\x7f";
  ScriptedGate scripted;
  // The hostile text sits in the server name and in the changelog, both of which status prints.
  // The break in the literal above keeps \x9b from taking the 3 and the 1 as further hex digits.
  scripted.set_manifest({200, manifest_json("1.1.0", "0.1.0", "srv" + hostile, "notes" + hostile)});
  store_key(scripted.base_url());

  const ProcessResult status = sandbox_.run(scripted.base_url(), {"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_FALSE(has_raw_control(status.out)) << status.out;
  // Still the same JSON: the escapes stand for the same characters.
  rapidjson::Document report;
  report.Parse(status.out.data(), status.out.size());
  ASSERT_FALSE(report.HasParseError()) << status.out;
  // The text is escaped, not stripped: a reader of the JSON gets back exactly what the gate sent.
  EXPECT_EQ(std::string(report["changelog"].GetString()), "notes" + hostile);

  // A digest that is no digest comes back in the failure text.
  const std::string archive = game_build("1.1.0").bytes();
  scripted.publish("Talvor-1.1.0.zip", archive, "1.1.0");
  // Replaces the grant that publish() has set, while the archive stays available at its address.
  // Its size is right, so the update fails over the digest.
  scripted.set_grant({200, grant_json(scripted.archive_url("Talvor-1.1.0.zip"), "ab" + hostile,
                                      archive.size(), "1.1.0")});
  const ProcessResult updated = sandbox_.run(scripted.base_url(), {"update"});
  EXPECT_EQ(updated.exit_code, 1);
  EXPECT_FALSE(has_raw_control(updated.err)) << updated.err;
  EXPECT_NE(last_line(updated.err).find("\\u{1b}"), std::string::npos) << updated.err;
}

}  // namespace
}  // namespace talvor::test

namespace talvor::test {
namespace {

TEST(WindowFlags, DevServerOnlyFromThisMachine) {
  LauncherSandbox sandbox;
  // The gate address is only there to fill the environment: nothing in this test depends on an
  // answer from it.
  Environment env = sandbox.env("http://127.0.0.1:1");
  // Without either variable no window can open, so the test behaves the same on a desktop and on a
  // build machine.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  // One fault each: https in place of http, a host that is not this machine, and a path after the
  // origin.
  for (const char* url :
       {"https://localhost:1420", "http://evil.example:1420", "http://localhost:1420/x"}) {
    const ProcessResult run =
        run_process(LAUNCHER_BINARY, {std::string("--dev-server=") + url}, env, {});
    // 2 is the exit code for wrong usage, as opposed to 1 for a command that was understood and
    // failed.
    EXPECT_EQ(run.exit_code, 2) << url;
    EXPECT_EQ(run.err,
              "talvor-launcher: --dev-server takes a loopback http origin, such as "
              "http://localhost:1420\nTry 'talvor-launcher --help' for more information.\n");
  }
  // A loopback origin is taken; without a display the window then cannot open.
  const ProcessResult loopback =
      run_process(LAUNCHER_BINARY, {"--dev-server=http://127.0.0.1:1420"}, env, {});
  // What counts is that this is not 2: the option passed its check, and the launcher went on to
  // fail at opening the window.
  EXPECT_EQ(loopback.exit_code, 101) << loopback.err;
}

}  // namespace
}  // namespace talvor::test
