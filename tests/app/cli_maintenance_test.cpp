// prune and uninstall-game end to end: the real executable against a real
// data folder with versions installed by real updates, the space checked with
// du before and after.

#include "cli/progress.h"
#include "launcher_harness.h"
#include "scripted_gate.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace talvor::test {
namespace {

// Each test brings a data folder into a known state, runs the launcher on it, and compares exit
// code, exact output and what is left on disk. install() runs a real update against the scripted
// gate, and add_folder() fakes further folders beside the installed ones. Sizes and snapshots have
// to be taken before the command under test, because the expected lines are built from folders
// that are gone afterwards. The fixture holds one sandbox, one gate and one noise seed, so the
// steps of a test build on each other's state.
constexpr std::string_view KEY = "PRUNE-KEY-1";

// The space `path` takes, as du counts it.
std::uint64_t du(const fs::path& path) {
  // -s gives one total for the whole tree and -B1 gives it in bytes. The total counts allocated
  // blocks, not file lengths, so a one-byte file usually weighs a full block.
  const ProcessResult result =
      run_process("/usr/bin/du", {"-s", "-B1", path.string()}, current_environment());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The output is the number, a tab and the path. stoull stops at the tab, so "4096\t/data" gives
  // 4096. With no number at all it throws, which fails the test after the check above has printed
  // du's error.
  return std::stoull(result.out);
}

std::string size_text(std::uint64_t bytes) {
  // Expected lines follow the app's own rounding and units. The tests therefore pin which byte
  // count is reported, not how a size is written.
  return app::format_size(bytes);
}

// Sets or clears the immutable flag, which stops even root from removing a
// file. False where the file system has no such flag.
bool set_immutable(const fs::path& path, bool on) {
  // Read-only access is enough to change inode flags, and O_NONBLOCK keeps the open from waiting
  // if the path is a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first because setting replaces the whole word. Flags of 0x80000
  // become 0x80010 when the immutable bit is set, and the other bit survives.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False also covers a path that cannot be opened and a process without the privilege to change
  // this flag. Callers need to check it before they rely on the file being stuck.
  return done;
}

class CliMaintenanceTest : public ::testing::Test {
 protected:
  fs::path data() const { return sandbox_.data_dir(); }
  fs::path versions() const { return data() / "versions"; }

  // `input` becomes the command's standard input, which is not a terminal here. Tests that need a
  // terminal or a different environment start the executable themselves.
  ProcessResult run(const std::vector<std::string>& args, std::string input = {}) {
    return sandbox_.run(gate_.base_url(), args, std::move(input));
  }

  // Installs `version` through a real update, its game in a folder of its own.
  void install(std::string_view version) {
    // The key is stored once per data folder, so a second install() goes straight to the update.
    // An ASSERT in a helper leaves only the helper: the calling test carries on after a failed
    // install.
    if (!fs::exists(data() / "invite_key")) {
      ASSERT_EQ(run({"set-invite-key"}, std::string(KEY)).exit_code, 0);
    }
    // The manifest has to name the new version before update runs. With 1.0.0 still announced, a
    // second install() would find the game current and download nothing.
    gate_.set_manifest({200, manifest_json(version)});
    const std::string name = "Talvor-" + std::string(version) + ".zip";
    // "Game" wraps the build in a folder, so the executable lands in versions/1.0.0/Game and not
    // directly in versions/1.0.0.
    gate_.publish(name, game_build(version, "Game").bytes(), version);
    const ProcessResult updated = run({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
  }

  // A folder of `bytes` incompressible bytes in a few files, in place of an
  // older version (or a leftover) under versions/.
  void add_folder(const fs::path& dir, std::size_t bytes) {
    fs::create_directories(dir / "Game/data");
    // The second file takes the remainder, so odd sizes add up too: 5 bytes are split into 2 and
    // 3.
    write_file(dir / "Game/Talvor.exe", noise(bytes / 2, seed_));
    write_file(dir / "Game/data/pack.bin", noise(bytes - bytes / 2, seed_));
  }

  // Everything in the data folder but the download area and the lock file.
  Files game_files() const {
    // An update that is still downloading writes to both of these, so a comparison made while one
    // runs has to leave them out.
    Files files = snapshot(data());
    std::erase_if(files, [](const auto& entry) {
      return entry.first.starts_with("tmp/") || entry.first == "launcher.lock";
    });
    return files;
  }

  // Returns the raw JSON value: "1.1.0" with its quotes, or null when nothing is installed. The 19
  // is the length of the searched text: 16 letters, two quotes and a colon. The value ends at the
  // next comma, so another field has to follow it in the report.
  std::string installed_version() {
    const ProcessResult status = run({"status"});
    const auto at = status.out.find(R"("installedVersion":)");
    return status.out.substr(at + 19, status.out.find(',', at) - at - 19);
  }

  LauncherSandbox sandbox_;
  ScriptedGate gate_;
  // A fixed start, not a random one, so that a failing run can be repeated from the same seed.
  std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

TEST_F(CliMaintenanceTest, PruneKeepsTheInstalledVersionAndFreesWhatItReports) {
  // The second update leaves the directory of the first in place. So 1.1.0 is current and 1.0.0 is
  // a genuine older version.
  install("1.0.0");
  install("1.1.0");
  // The three sizes differ, so a line that reports another folder's size fails the comparison.
  add_folder(versions() / "0.9.0", 300 * 1024);
  add_folder(versions() / "0.8.5", 200 * 1024);
  add_folder(versions() / ".1.0.0.staging", 60 * 1024);
  std::map<std::string, std::uint64_t> sizes;
  // 1.0.0 survives the first prune but is measured here too, for the second one.
  for (const char* name : {".1.0.0.staging", "0.8.5", "0.9.0", "1.0.0"})
    sizes[name] = du(versions() / name);

  // --keep 1: the installed 1.1.0 and the newest other, 1.0.0.
  std::uint64_t before = du(data());
  const ProcessResult kept = run({"prune", "--keep", "1"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  std::uint64_t after = du(data());
  // The staging folder goes although one spare version may stay: it does not count as a version.
  // The sum has to match du exactly. Were the folder to grow, the unsigned difference would wrap
  // to a huge number and fail as well.
  const std::uint64_t first = sizes[".1.0.0.staging"] + sizes["0.8.5"] + sizes["0.9.0"];
  EXPECT_EQ(before - after, first);
  // Kept folders come first, the installed one at their head, then the removed ones in name order.
  // A dot sorts before the digits, so the staging folder leads.
  EXPECT_EQ(lines(kept.out),
            (std::vector<std::string>{
                "keeping versions/1.1.0 (installed)",
                "keeping versions/1.0.0",
                "removed versions/.1.0.0.staging (" + size_text(sizes[".1.0.0.staging"]) + ")",
                "removed versions/0.8.5 (" + size_text(sizes["0.8.5"]) + ")",
                "removed versions/0.9.0 (" + size_text(sizes["0.9.0"]) + ")",
                "freed " + size_text(before - after),
            }));

  // Then without --keep: only the installed version stays.
  before = after;
  const ProcessResult pruned = run({"prune"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  after = du(data());
  // 1.0.0 is the only folder left to go, so its earlier measurement is the whole difference.
  EXPECT_EQ(before - after, sizes["1.0.0"]);
  EXPECT_EQ(lines(pruned.out), (std::vector<std::string>{
                                   "keeping versions/1.1.0 (installed)",
                                   "removed versions/1.0.0 (" + size_text(sizes["1.0.0"]) + ")",
                                   "freed " + size_text(before - after),
                               }));
  // tree() lists folders with a trailing slash, so an emptied folder left behind would show up
  // here as well.
  EXPECT_EQ(tree(versions()),
            (std::set<std::string>{"1.1.0/", "1.1.0/Game/", "1.1.0/Game/Talvor.exe",
                                   "1.1.0/Game/version.txt"}));

  // The installed game is whole: it still plays.
  EXPECT_EQ(installed_version(), "\"1.1.0\"");
  const ProcessResult played = run({"play"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_EQ(sandbox_.wait_for_game().cwd, (versions() / "1.1.0/Game").string());

  // A further prune finds no work and still succeeds. It prints no "freed" line in that case.
  const ProcessResult again = run({"prune"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(lines(again.out),
            (std::vector<std::string>{"keeping versions/1.1.0 (installed)", "nothing to remove"}));
}

TEST_F(CliMaintenanceTest, PruneRemovesNothingWithoutAReadableRecord) {
  install("1.0.0");
  add_folder(versions() / "0.9.0", 10 * 1024);
  // Kept so that the valid record can be put back once the cases have replaced it.
  const std::string record = read_file(data() / "current.json");
  const std::string unknown =
      "nothing removed: current.json is missing or unreadable, so the installed version is "
      "unknown";
  // An empty `record` stands for no current.json at all, which is different from a file with
  // unusable text.
  struct Case {
    std::optional<std::string> record;
    std::string error;
  };
  // The cases are no file, JSON cut off after a comma, a number where the path belongs, and a
  // well-formed record whose folder lies outside versions/. The last gets a message of its own,
  // because there the installed version is known but not among the folders to be pruned.
  const Case cases[] = {
      {std::nullopt, unknown},
      {"{\"version\": \"1.0.0\",", unknown},
      {R"({"version": "1.0.0", "install_path": 7})", unknown},
      {R"({"version": "1.0.0", "install_path": "/srv/elsewhere/1.0.0"})",
       "nothing removed: the installed version's folder /srv/elsewhere/1.0.0 is not in " +
           versions().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.value_or("(no current.json)"));
    // Removed first in each round, so the case without a record does not find the one written
    // before it.
    fs::remove(data() / "current.json");
    if (c.record) write_file(data() / "current.json", *c.record);
    const Files before = snapshot(versions());
    const ProcessResult refused = run({"prune"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(last_line(refused.err), c.error);
    // Not even a "keeping" line appears: the refusal comes before anything is listed.
    EXPECT_EQ(refused.out, "");
    // With a good record 0.9.0 would be removed, which is what gives an unchanged folder its
    // meaning here.
    EXPECT_EQ(snapshot(versions()), before);
  }
  write_file(data() / "current.json", record);
}

TEST_F(CliMaintenanceTest, BothRefuseWhileAnotherLauncherHoldsTheDataFolder) {
  install("1.0.0");
  add_folder(versions() / "0.9.0", 10 * 1024);
  // Taken before the second update starts, so it shows 1.0.0 as the installed version.
  const Files before = game_files();

  // Another launcher's update, stopped mid-download: it holds the lock.
  gate_.set_manifest({200, manifest_json("1.1.0")});
  // Far more than the gate lets through before it holds, whatever the sample
  // game's size in this build.
  std::uint64_t seed = 0x9e3779b97f4a7c15;
  // Stored noise keeps its full 256 KiB inside the archive, whereas compressible padding could
  // shrink below the point where the gate holds.
  const std::string archive =
      game_build("1.1.0", "Game")
          .file("Game/padding.bin", noise(256 * 1024, seed), ZipBuilder::kStored)
          .bytes();
  // Guards the set-up: an archive smaller than the 16 KiB let through would finish downloading,
  // and the lock would be free again.
  ASSERT_GT(archive.size(), 64u * 1024u);
  gate_.publish("Talvor-1.1.0.zip", archive, "1.1.0");
  gate_.hold_archives_after(16 * 1024);
  // The install above has already made requests, so the wait counts from here. The third new
  // request is the archive's, and by then the update holds the lock.
  const std::size_t requests = gate_.requests().size();
  ChildProcess updating(LAUNCHER_BINARY, {"update"}, sandbox_.env(gate_.base_url()));
  ASSERT_TRUE(gate_.wait_for_requests(requests + 3));  // manifest, grant, archive

  const std::string busy =
      "another launcher is using this data folder (an update or a game start); try again when "
      "it has finished";
  // uninstall-game gets both of its switches, so neither --yes nor --forget-key gets round the
  // lock.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"prune"}, {"uninstall-game", "--yes", "--forget-key"}}) {
    const ProcessResult refused = run(args);
    EXPECT_EQ(refused.exit_code, 1) << args[0];
    // The whole error output is compared, so the refusal is this one line and nothing else.
    EXPECT_EQ(refused.err, busy + "\n") << args[0];
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(game_files(), before);

  // The gate has to let go before the wait, or the update would hang on its download and the test
  // with it.
  gate_.release();
  const ProcessResult updated = updating.wait();
  EXPECT_EQ(updated.exit_code, 0) << updated.err;
  // The refused commands did the running update no harm: it finishes and becomes current.
  EXPECT_EQ(installed_version(), "\"1.1.0\"");

  // A lock file that cannot be made is a refusal too.
  fs::remove(data() / "launcher.lock");
  // A folder in the lock file's place cannot be opened for writing, which gives the "Is a
  // directory" error expected below.
  fs::create_directory(data() / "launcher.lock");
  const Files blocked = snapshot(data());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"prune"}, {"uninstall-game", "--yes"}}) {
    const ProcessResult refused = run(args);
    EXPECT_EQ(refused.exit_code, 1) << args[0];
    EXPECT_EQ(refused.err, "cannot lock the data directory: Is a directory\n") << args[0];
  }
  EXPECT_EQ(snapshot(data()), blocked);
}

TEST_F(CliMaintenanceTest, UninstallGameRemovesTheGameAndKeepsTheKey) {
  install("1.0.0");
  install("1.1.0");
  fs::create_directories(data() / "tmp");
  write_file(data() / "tmp/Talvor-1.2.0.zip", noise(50 * 1024, seed_));
  // 400 KiB of noise set the floor for the check on freed space further down.
  add_folder(data() / "wine/drive_c/windows", 400 * 1024);
  write_file(data() / "wine.log", "this play\n");
  write_file(data() / "wine.log.1", "the play before\n");
  // A prefix the player named elsewhere is theirs, and stays.
  const fs::path own_prefix = sandbox_.root() / "my-prefix";
  add_folder(own_prefix, 4 * 1024);
  // run() uses the sandbox's plain environment, so this test builds its own to name the prefix.
  Environment env = sandbox_.env(gate_.base_url());
  env["TALVOR_WINEPREFIX"] = own_prefix.string();

  std::map<std::string, std::uint64_t> sizes;
  for (const char* name : {"current.json", "versions/1.0.0", "versions/1.1.0", "tmp", "wine",
                           "wine.log", "wine.log.1"}) {
    sizes[name] = du(data() / name);
  }
  const std::uint64_t before = du(data());
  const ProcessResult removed = run_process(LAUNCHER_BINARY, {"uninstall-game", "--yes"}, env, {});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  const std::uint64_t after = du(data());
  // Only the start of the order is pinned: the record, then each version. If removal stopped
  // half-way, the record would already be gone.
  std::vector<std::string> expected;
  for (const char* name : {"current.json", "versions/1.0.0", "versions/1.1.0"}) {
    expected.push_back("removed " + std::string(name) + " (" + size_text(sizes[name]) + ")");
  }
  const std::vector<std::string> out = lines(removed.out);
  // Ten lines: the record, two versions, the versions folder, four more items (tmp, wine and two
  // logs), the freed total and the note on the prefix.
  ASSERT_EQ(out.size(), 10u) << removed.out;
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3), expected);
  // No exact size is expected here. The folder is empty of versions by the time it goes, while a
  // measurement beforehand would have included them.
  EXPECT_TRUE(out[3].starts_with("removed versions (")) << out[3];
  // These four may come in any order, so each is searched for.
  for (const char* name : {"tmp", "wine", "wine.log", "wine.log.1"}) {
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "removed " + std::string(name) + " (" + size_text(sizes[name]) + ")"),
              out.end())
        << name;
  }
  EXPECT_EQ(out[8], "freed " + size_text(before - after));
  EXPECT_EQ(out[9], "the Wine prefix " + own_prefix.string() +
                        " named by TALVOR_WINEPREFIX is left in place");
  // The prefix in the data folder alone holds this much. The bound catches a du that reads the
  // same before and after, where "freed" could match with nothing gone.
  EXPECT_GT(before - after, 400u * 1024u);
  EXPECT_EQ(tree(data()), (std::set<std::string>{"invite_key", "launcher.lock"}));
  EXPECT_TRUE(fs::exists(own_prefix / "Game/Talvor.exe"));

  const ProcessResult status = run({"status"});
  EXPECT_NE(status.out.find(R"("installedVersion":null)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(R"("hasInviteKey":true)"), std::string::npos) << status.out;

  // --forget-key takes the key too; nothing else is left to remove.
  const std::uint64_t key_size = du(data() / "invite_key");
  const ProcessResult forgotten = run({"uninstall-game", "--forget-key", "--yes"});
  ASSERT_EQ(forgotten.exit_code, 0) << forgotten.err;
  // The key's line comes first, ahead of anything belonging to the game.
  EXPECT_EQ(lines(forgotten.out)[0], "removed invite_key (" + size_text(key_size) + ")");
  EXPECT_EQ(tree(data()), std::set<std::string>{"launcher.lock"});
  EXPECT_NE(run({"status"}).out.find(R"("hasInviteKey":false)"), std::string::npos);

  // Without --yes and without a terminal this still succeeds. An empty list is settled before the
  // question, so there is nothing to confirm, and the lock file does not count as something to
  // remove.
  const ProcessResult nothing = run({"uninstall-game"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "nothing to remove\n");
}

TEST_F(CliMaintenanceTest, UninstallGameAsksAtATerminalAndRefusesWithoutOne) {
  install("1.0.0");
  // Covers the whole data folder, the key and the lock file included.
  const Files installed = snapshot(data());

  const ProcessResult piped = run({"uninstall-game"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(last_line(piped.err),
            "nothing removed: uninstall-game asks first, and standard input is no terminal; add "
            "--yes to remove without asking");
  EXPECT_EQ(snapshot(data()), installed);

  // An empty answer takes the default, which is no, and a reply that merely begins with "yes" is
  // not consent either.
  for (const std::string answer : {"n", "", "yes please"}) {
    SCOPED_TRACE(answer);
    // Only standard input is a terminal here. That is what decides whether the question is asked.
    ChildProcess asking(LAUNCHER_BINARY, {"uninstall-game"}, sandbox_.env(gate_.base_url()),
                        {.input = {}, .stderr_is_terminal = false, .stdin_is_terminal = true});
    // The answer is typed only once the prompt has arrived, so the text checked below is complete.
    ASSERT_TRUE(asking.read_until([](const std::string&, const std::string& err) {
      return err.ends_with("Remove them? [y/N] ");
    }));
    // The list names only what exists: tmp is there because an update leaves it behind empty, and
    // there is no wine folder because the game was never played.
    EXPECT_EQ(asking.err(), "This removes from " + data().string() +
                                ":\n  current.json\n  versions/1.0.0\n  tmp\n"
                                "The invite key stays (--forget-key removes it too).\n"
                                "Remove them? [y/N] ");
    asking.type(answer + "\n");
    const ProcessResult declined = asking.wait();
    // Declining counts as a failure, so a script can tell it from a finished removal.
    EXPECT_EQ(declined.exit_code, 1);
    EXPECT_EQ(last_line(declined.err), "nothing removed");
    EXPECT_EQ(snapshot(data()), installed);
  }

  ChildProcess asking(LAUNCHER_BINARY, {"uninstall-game", "--forget-key"},
                      sandbox_.env(gate_.base_url()),
                      {.input = {}, .stderr_is_terminal = false, .stdin_is_terminal = true});
  ASSERT_TRUE(asking.read_until([](const std::string&, const std::string& err) {
    return err.ends_with("Remove them? [y/N] ");
  }));
  EXPECT_NE(asking.err().find("  invite_key\n  current.json\n"), std::string::npos) << asking.err();
  // A capital Y is accepted as well, although the prompt shows a small one.
  asking.type("Y\n");
  const ProcessResult accepted = asking.wait();
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(tree(data()), std::set<std::string>{"launcher.lock"});
}

TEST_F(CliMaintenanceTest, UninstallGameRemovesTheRecordFirstAndCarriesOnPastAFailure) {
  install("1.0.0");
  fs::create_directories(data() / "tmp");
  write_file(data() / "tmp/partial.zip", "partial");
  const fs::path stuck = versions() / "1.0.0/Game/Talvor.exe";
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag on this file system";
  // Clears the flag however the test ends, a failed ASSERT included. Being local, it runs before
  // the fixture's sandbox is destroyed, which could not delete an immutable file.
  struct Unstick {
    fs::path path;
    ~Unstick() { set_immutable(path, false); }
  } unstick{stuck};

  const ProcessResult failed = run({"uninstall-game", "--yes"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(last_line(failed.err), "cannot remove versions/1.0.0: Operation not permitted");
  // rfind with position 0 tests for a prefix, because the size in the line is not known here.
  EXPECT_EQ(lines(failed.out)[0].rfind("removed current.json (", 0), 0u) << failed.out;
  // The total is printed even after a failure, for what did go.
  EXPECT_EQ(lines(failed.out).back().rfind("freed ", 0), 0u) << failed.out;
  // The record went first, so what stays is never taken for an installation.
  EXPECT_FALSE(fs::exists(data() / "current.json"));
  // tmp is gone although a version before it could not be removed, so one failure does not end the
  // run.
  EXPECT_FALSE(fs::exists(data() / "tmp"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(installed_version(), "null");

  // When the record itself cannot go, nothing after it is touched.
  set_immutable(stuck, false);
  // With no record the same version counts as not installed, so update fetches it again over the
  // remains. The key is still stored and is not asked for again.
  install("1.0.0");
  const fs::path record = data() / "current.json";
  ASSERT_TRUE(set_immutable(record, true));
  // The guard now watches the record. The executable's flag was cleared above, so it needs no
  // further care.
  unstick.path = record;
  const Files before = snapshot(versions());
  const ProcessResult kept = run({"uninstall-game", "--yes", "--forget-key"});
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(last_line(kept.err), "cannot remove current.json: Operation not permitted");
  EXPECT_FALSE(fs::exists(data() / "invite_key")) << "the key goes before the record";
  // With the record still in force, the version it names has to stay whole.
  EXPECT_EQ(snapshot(versions()), before);
}

}  // namespace
}  // namespace talvor::test
