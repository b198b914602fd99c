// What the player or another program puts in the data folder, end to end:
// links in place of the launcher's folders and files, FIFOs, devices and huge
// files where a record or a key belongs, and a re-install killed between the
// two renames of its swap. The real executable runs every command; every
// child is ended by the harness if it hangs.

#include "app/invite_key.h"
#include "launcher_harness.h"
#include "scripted_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvor::test {
namespace {

constexpr std::string_view KEY = "DATA-FOLDER-KEY";

class CliDataFolderTest : public ::testing::Test {
 protected:
  fs::path data() const { return sandbox_->data_dir(); }
  fs::path outside() const { return sandbox_->root() / "outside"; }

  ProcessResult run(const std::vector<std::string>& args, std::string input = {}) {
    return sandbox_->run(gate_.base_url(), args, std::move(input));
  }

  void store_key() {
    const ProcessResult stored = run({"set-invite-key"}, std::string(KEY) + "\n");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  // Announces `version` and grants `granted` (the same by default).
  void publish(std::string_view version, std::string_view granted = {}) {
    if (granted.empty()) granted = version;
    gate_.set_manifest({200, manifest_json(version)});
    gate_.publish("Talvor-" + std::string(granted) + ".zip", game_build(granted, "Game").bytes(),
                  granted);
  }

  void install(std::string_view version) {
    publish(version);
    const ProcessResult updated = run({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
  }

  std::string status_field(std::string_view key) {
    const ProcessResult status = run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    const std::string quoted = "\"" + std::string(key) + "\":";
    const auto at = status.out.find(quoted);
    if (at == std::string::npos) return "(missing)";
    const auto from = at + quoted.size();
    return status.out.substr(from, status.out.find_first_of(",}", from) - from);
  }

  // A fresh data folder (the table tests run several in one test).
  void fresh_sandbox() { sandbox_ = std::make_unique<LauncherSandbox>(); }

  std::unique_ptr<LauncherSandbox> sandbox_ = std::make_unique<LauncherSandbox>();
  ScriptedGate gate_;
};

// The player's own things, planted in a folder: files, a folder, a file and a
// link that carry names like the launcher's, and a link to a folder elsewhere
// whose files must never be reached.
void plant_players_files(const fs::path& dir, const fs::path& elsewhere) {
  fs::create_directories(dir / "photos");
  write_file(dir / "photos/summer.jpg", std::string(3000, '\xff'));
  write_file(dir / "thesis.txt", "chapter one\n");
  write_file(dir / "notes.txt", "notes\n");
  write_file(dir / "2.0.0", "a file with a version's name\n");
  fs::create_directories(dir / "photos.parked");
  write_file(dir / "photos.parked/old.jpg", "old\n");
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.txt", "behind a link\n");
  fs::create_directory_symlink(elsewhere, dir / "3.0.0");
  fs::create_directory_symlink(elsewhere, dir / "music");
}

const std::string LEFT_LINE =
    "left in versions, not made by the launcher: 2.0.0, 3.0.0, music, notes.txt, photos "
    "and 2 more";

TEST_F(CliDataFolderTest, PlayersFilesInOrBehindTheLaunchersFoldersStayByteForByte) {
  struct Case {
    std::string name;
    // Where a link to the player's folder stands, relative to the data
    // folder; empty: the player's files lie in a real versions/.
    std::string link_at;
  };
  const Case cases[] = {
      {"in versions/", ""},
      {"versions/ a link to a folder of the player's", "versions"},
      {"tmp/ a link to a folder of the player's", "tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_sandbox();
    const fs::path players = outside() / "disk";
    const fs::path elsewhere = outside() / "elsewhere";
    fs::create_directories(data());
    if (!c.link_at.empty()) {
      fs::create_directories(players);
      fs::create_directory_symlink(players, data() / c.link_at);
    }
    const fs::path planted = c.link_at == "tmp" ? players : data() / "versions";
    plant_players_files(planted, elsewhere);
    if (c.link_at == "tmp") plant_players_files(data() / "versions", outside() / "elsewhere2");
    const Files before = snapshot(planted);
    const Files elsewhere_before = snapshot(elsewhere);
    // An archive an earlier download left there is the launcher's own.
    if (c.link_at == "tmp") write_file(players / "Talvor-0.9.0.zip", "left by a killed download");
    store_key();
    install("1.0.0");
    if (c.link_at == "tmp") {
      EXPECT_FALSE(fs::exists(players / "Talvor-0.9.0.zip"));
    }
    install("1.1.0");

    // The player's files and folders in versions/ are never the launcher's:
    // prune removes 1.0.0 alone and says in one line what it left.
    const ProcessResult pruned = run({"prune"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    const std::vector<std::string> out = lines(pruned.out);
    ASSERT_EQ(out.size(), 4u) << pruned.out;
    EXPECT_EQ(out[0], "keeping versions/1.1.0 (installed)");
    EXPECT_TRUE(out[1].starts_with("removed versions/1.0.0 (")) << out[1];
    EXPECT_EQ(out[2], LEFT_LINE);
    EXPECT_TRUE(out[3].starts_with("freed ")) << out[3];
    EXPECT_FALSE(fs::exists(data() / "versions/1.0.0"));

    // An update that installs, then one that finds the game current.
    install("1.2.0");
    const ProcessResult current = run({"update"});
    ASSERT_EQ(current.exit_code, 0) << current.err;

    const ProcessResult removed = run({"uninstall-game", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_NE(removed.out.find("\n" + LEFT_LINE + "\n"), std::string::npos) << removed.out;
    for (const char* version : {"1.1.0", "1.2.0"})
      EXPECT_FALSE(fs::exists(data() / "versions" / version)) << version;
    EXPECT_FALSE(fs::exists(data() / "current.json"));

    EXPECT_EQ(snapshot(planted), before);
    EXPECT_EQ(snapshot(elsewhere), elsewhere_before);
    // A linked folder stays the player's link, used where it points.
    if (!c.link_at.empty()) {
      EXPECT_TRUE(fs::is_symlink(data() / c.link_at)) << c.link_at;
    }
  }
}

// In a tmp/ that links to the player's folder, a link there under the
// archive's name is the player's: the download refuses to write through it
// and leaves it, and the file it names, as they were.
TEST_F(CliDataFolderTest, ArchiveNameThatIsALinkInALinkedTmpIsNeverWrittenThrough) {
  fresh_sandbox();
  const fs::path players = outside() / "disk";
  const fs::path target = outside() / "letter.txt";
  fs::create_directories(players);
  fs::create_directories(data());
  fs::create_directory_symlink(players, data() / "tmp");
  write_file(target, "dear diary\n");
  fs::create_symlink(target, players / "Talvor-1.0.0.zip");
  store_key();
  publish("1.0.0");

  const ProcessResult updated = run({"update"});
  EXPECT_EQ(updated.exit_code, 1) << updated.out;
  EXPECT_NE(updated.err.find("io error: "), std::string::npos) << updated.err;
  EXPECT_EQ(read_file(target), "dear diary\n");
  EXPECT_TRUE(fs::is_symlink(players / "Talvor-1.0.0.zip"));
  EXPECT_EQ(status_field("installedVersion"), "null");
}

// Puts a thing that is no small regular file at `path`.
struct Planted {
  std::string name;
  void (*plant)(const fs::path& path);
};

const Planted NOT_A_SMALL_FILE[] = {
    {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }},
    {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
    {"a 3 GiB sparse file",
     [](const fs::path& path) {
       write_file(path, "");
       fs::resize_file(path, std::uint64_t{3} << 30);
     }},
    {"a folder", [](const fs::path& path) { fs::create_directories(path / "inside"); }},
};

TEST_F(CliDataFolderTest, RecordThatIsNoSmallRegularFileReadsAsNoneWithoutAHang) {
  for (const Planted& planted : NOT_A_SMALL_FILE) {
    SCOPED_TRACE(planted.name);
    fresh_sandbox();
    store_key();
    install("1.0.0");
    fs::remove(data() / "current.json");
    planted.plant(data() / "current.json");

    EXPECT_EQ(status_field("installedVersion"), "null");
    const ProcessResult played = run({"play"});
    EXPECT_EQ(played.exit_code, 1);
    EXPECT_EQ(last_line(played.err), "no version installed");
    const ProcessResult pruned = run({"prune"});
    EXPECT_EQ(pruned.exit_code, 1);
    EXPECT_EQ(pruned.term_signal, 0);
    EXPECT_EQ(last_line(pruned.err),
              "nothing removed: current.json is missing or unreadable, so the installed version "
              "is unknown");
    // Nothing installed, so update installs; a folder cannot be renamed over.
    const ProcessResult updated = run({"update"});
    if (planted.name == "a folder") {
      EXPECT_EQ(updated.exit_code, 1);
      EXPECT_TRUE(last_line(updated.err).starts_with("io error: ")) << updated.err;
    } else {
      EXPECT_EQ(updated.exit_code, 0) << updated.err;
      EXPECT_EQ(status_field("installedVersion"), "\"1.0.0\"");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data() / "current.json")));
    }
  }
}

TEST_F(CliDataFolderTest, KeyFileThatIsNoSmallRegularFileReadsAsNoneWithoutAHang) {
  for (const Planted& planted : NOT_A_SMALL_FILE) {
    SCOPED_TRACE(planted.name);
    fresh_sandbox();
    fs::create_directories(data());
    planted.plant(data() / "invite_key");
    publish("1.0.0");

    EXPECT_EQ(status_field("hasInviteKey"), "false");
    const ProcessResult updated = run({"update"});
    EXPECT_EQ(updated.exit_code, 1);
    EXPECT_EQ(last_line(updated.err), "no invite key stored");
    if (planted.name == "a folder") continue;
    // A key stored afterwards takes the name's place, and is read back.
    store_key();
    EXPECT_EQ(status_field("hasInviteKey"), "true");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data() / "invite_key")));
  }
}

TEST_F(CliDataFolderTest, KeyWhoseStoredFormWouldPassTheReadBoundIsRefused) {
  store_key();
  const std::string stored = read_file(data() / "invite_key");

  const std::string longest(app::MAX_INVITE_KEY_BYTES, 'k');
  // One byte too many, and input far larger than any key (refused while it
  // is read).
  for (const std::string& input : {longest + "K\n", std::string(std::size_t{3} << 20, 'k')}) {
    SCOPED_TRACE(input.size());
    const ProcessResult refused = run({"set-invite-key"}, input);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(last_line(refused.err),
              "invite key is too long: at most 1023 KiB can be stored, and nothing was stored");
    EXPECT_EQ(read_file(data() / "invite_key"), stored);
  }

  // The longest key is stored, and read back: the gate receives it whole.
  const ProcessResult kept = run({"set-invite-key"}, longest + "\n");
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(status_field("hasInviteKey"), "true");
  publish("1.0.0");
  ASSERT_EQ(run({"update"}).exit_code, 0);
  const std::vector<std::string> bodies = gate_.grant_request_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find(longest), std::string::npos);
}

TEST_F(CliDataFolderTest, NextRecordPlantedAsALinkIsReplacedNeverWrittenThrough) {
  struct Case {
    std::string name;
    void (*plant)(const fs::path& tmp, const fs::path& target);
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const fs::path& tmp, const fs::path& target) { fs::create_symlink(target, tmp); }},
      {"a second name of a file outside",
       [](const fs::path& tmp, const fs::path& target) { fs::create_hard_link(target, tmp); }},
      {"a link to a file that does not exist yet",
       [](const fs::path& tmp, const fs::path& target) {
         fs::remove(target);
         fs::create_symlink(target, tmp);
       }},
      {"a FIFO",
       [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_sandbox();
    store_key();
    install("1.0.0");
    const fs::path target = outside() / "other";
    fs::create_directories(outside());
    write_file(target, "the player's own file\n");
    c.plant(data() / "current.json.tmp", target);

    install("1.1.0");
    EXPECT_EQ(status_field("installedVersion"), "\"1.1.0\"");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data() / "current.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "current.json.tmp")));
    if (c.name.find("not exist") != std::string::npos) {
      EXPECT_FALSE(fs::exists(target));
    } else if (c.name != "a FIFO") {
      EXPECT_EQ(read_file(target), "the player's own file\n");
    }
  }
}

TEST_F(CliDataFolderTest, LockFileThatIsALinkIsNeverWrittenThrough) {
  store_key();
  install("1.0.0");
  fs::create_directories(outside());
  const fs::path target = outside() / "important";
  write_file(target, "do not touch\n");
  const fs::path missing = outside() / "never-created";
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  for (const fs::path& points_to : {target, missing}) {
    SCOPED_TRACE(points_to.string());
    fs::remove(data() / "launcher.lock");
    fs::create_symlink(points_to, data() / "launcher.lock");
    // Update and play go on under their own process's guard; the commands
    // that delete refuse.
    publish("1.0.0");
    EXPECT_EQ(run({"update"}).exit_code, 0);
    EXPECT_EQ(run({"play"}).exit_code, 0);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"prune"}, std::vector<std::string>{"uninstall-game", "--yes"}}) {
      const ProcessResult refused = run(words);
      EXPECT_EQ(refused.exit_code, 1) << words[0];
      EXPECT_TRUE(last_line(refused.err).starts_with("cannot lock the data directory: "))
          << refused.err;
    }
    EXPECT_TRUE(fs::is_symlink(data() / "launcher.lock"));
  }
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(read_file(target), "do not touch\n");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_directory(data() / "versions/1.0.0"));
}

// The update under strace: renameat2 answers EINVAL, as on a file system
// without an exchange of two directories (and like Windows, which has none),
// and the process is killed at the second rename of the install's thread,
// the one that would move the new copy into the version's place.
ProcessResult update_killed_between_the_renames(const LauncherSandbox& sandbox,
                                                const std::string& gate_url) {
  return run_process(
      "/usr/bin/strace",
      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat2", "-e",
       "inject=renameat2:error=EINVAL", "-e", "inject=rename:error=EIO:signal=KILL:when=2",
       LAUNCHER_BINARY.string(), "update"},
      sandbox.env(gate_url));
}

TEST_F(CliDataFolderTest, ReinstallKilledBetweenItsTwoRenamesIsPutBackByUpdateOrPlay) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  for (const char* first : {"update", "play"}) {
    SCOPED_TRACE(first);
    fresh_sandbox();
    store_key();
    install("1.0.0");
    const Files installed = snapshot(data() / "versions/1.0.0");
    // A newer version announced, the installed one granted: a re-install.
    publish("1.1.0", "1.0.0");
    const ProcessResult killed = update_killed_between_the_renames(*sandbox_, gate_.base_url());
    ASSERT_NE(killed.exit_code, 0) << killed.err;
    ASSERT_FALSE(fs::exists(data() / "versions/1.0.0"));
    ASSERT_TRUE(fs::is_directory(data() / "versions/1.0.0.parked"));
    ASSERT_TRUE(fs::is_directory(data() / "versions/.1.0.0.staging"));

    // The installed version is current again; status changes nothing.
    publish("1.0.0");
    EXPECT_EQ(status_field("status"), "\"upToDate\"");
    EXPECT_FALSE(fs::exists(data() / "versions/1.0.0"));
    const ProcessResult done = run({first});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(snapshot(data() / "versions/1.0.0"), installed);
    EXPECT_FALSE(fs::exists(data() / "versions/1.0.0.parked"));
    // Nothing else was touched: the staging copy waits for the next install.
    EXPECT_TRUE(fs::is_directory(data() / "versions/.1.0.0.staging"));
    const ProcessResult played = run({"play"});
    EXPECT_EQ(played.exit_code, 0) << played.err;
  }
}

}  // namespace
}  // namespace talvor::test
