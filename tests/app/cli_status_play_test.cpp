// Status, play, the invite key and the command line itself, end to end
// through the real executable.

#include "launcher_harness.h"
#include "launcher_version.h"
#include "report_fields.h"
#include "scripted_gate.h"
#include "support/unreachable_url.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace talvor::test {
namespace {

// Runs the launcher in a sandbox that is new for each test and checks its exit status, its output
// and the files it leaves. A test points the launcher at a gate by URL: DevGate serves sample
// builds, ScriptedGate gives set answers and records the requests, and UnreachableUrl gives no
// answer. install() stores KEY and brings a version in through a gate of its own, so a later gate
// in the same test may use another key. What one command writes to the sandbox is what the next
// one finds, so the order of runs within a test matters.
constexpr std::string_view KEY = "KEY WITH INNER SPACE";

class CliTest : public ::testing::Test {
 protected:
  // Key stored and `version` installed from the sample builds.
  void install(std::string_view version) {
    // Folder and gate go out of scope when install() returns, while the key and the version stay
    // in the sandbox; what a test runs afterwards needs a gate of its own.
    BuildsFolder builds;
    builds.add_sample(version);
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--quiet"});
    // The key has to be stored first, since update without one stops at "no invite key stored". A
    // failed ASSERT leaves install() but not the calling test.
    ASSERT_EQ(sandbox_.run(gate.url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
    const ProcessResult updated = sandbox_.run(gate.url(), {"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
  }

  // Compares the last line of stderr, so lines before it are allowed. The game counts as not
  // started when its report file is absent, so call this before any successful play in the same
  // sandbox.
  void expect_play_fails(const std::string& url, const std::string& text) {
    const ProcessResult result = sandbox_.run(url, {"play"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(last_line(result.err), text);
    EXPECT_FALSE(fs::exists(sandbox_.game_report())) << "the game must not start";
  }

  LauncherSandbox sandbox_;
};

TEST_F(CliTest, VersionHelpAndUsageErrors) {
  const UnreachableUrl unreachable;
  const std::string& nowhere = unreachable.url();
  for (const char* flag : {"--version", "-V"}) {
    const ProcessResult version = sandbox_.run(nowhere, {flag});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "talvor-launcher " + kLauncherVersion + "\n");
  }
  const ProcessResult help = sandbox_.run(nowhere, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: talvor-launcher"));
  for (const char* command : {"status", "set-invite-key", "update", "play"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }

  for (const char* command : {"prune", "--keep", "uninstall-game", "--yes", "--forget-key"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }

  // Every usage error: its text, then the pointer to --help, exit status 2.
  const std::string commands =
      "unknown command; the commands are status, set-invite-key, update, play, prune, "
      "uninstall-game";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The near misses cover swapped letters (stauts), a missing one (updte), upper case (Status) and
  // a shortened name (set-invite). A word near no command, such as frobnicate, gets the list of
  // commands, and so does p, which begins both play and prune.
  const Case cases[] = {
      {{"stauts"}, "unknown command 'stauts'; did you mean 'status'?"},
      {{"Status"}, "unknown command 'Status'; did you mean 'status'?"},
      {{"updte"}, "unknown command 'updte'; did you mean 'update'?"},
      {{"paly"}, "unknown command 'paly'; did you mean 'play'?"},
      {{"prnue"}, "unknown command 'prnue'; did you mean 'prune'?"},
      {{"set-invite"}, "unknown command 'set-invite'; did you mean 'set-invite-key'?"},
      {{"uninstall"}, "unknown command 'uninstall'; did you mean 'uninstall-game'?"},
      {{"help"}, "unknown command 'help'; did you mean '--help'?"},
      {{"frobnicate"}, commands},
      {{"p"}, commands},
      {{"--verbose", "status"}, "unknown option --verbose"},
      {{"--dev-server=http://example.com"},
       "--dev-server takes a loopback http origin, such as http://localhost:1420"},
      {{"status", "now"}, "`status` takes no arguments"},
      {{"play", "--verbose"}, "`play` takes no arguments"},
      {{"prune", "--keep"}, "--keep takes how many other versions to keep, such as --keep 1"},
      {{"prune", "--keep", "-1"}, "--keep takes how many other versions to keep, such as --keep 1"},
      {{"prune", "--keep=two"}, "--keep takes how many other versions to keep, such as --keep 1"},
      {{"prune", "--all"}, "`prune` takes one option: --keep N"},
      {{"uninstall-game", "--force"}, "`uninstall-game` takes the options --yes and --forget-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProcessResult usage = sandbox_.run(nowhere, c.args);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "talvor-launcher: " + c.error +
                             "\nTry 'talvor-launcher --help' for more information.\n");
  }
  EXPECT_FALSE(fs::exists(sandbox_.data_dir())) << "usage errors touch nothing";
}

// Command-line arguments can show up in process lists and shell history, so a key given there is
// refused, and the refusal must not repeat it on either stream.
TEST_F(CliTest, KeyIsNeverTakenFromTheCommandLineNorEchoed) {
  ScriptedGate gate;
  const ProcessResult refused = sandbox_.run(gate.base_url(), {"set-invite-key", "SECRET-9X"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err.find("SECRET-9X"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("SECRET-9X"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "invite_key"));
  // Here the key stands where a command belongs. Unlike stauts, which the error quotes, it
  // resembles no command, so the error must be one that leaves the word out.
  const ProcessResult unknown = sandbox_.run(gate.base_url(), {"SECRET-9X"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err.find("SECRET-9X"), std::string::npos) << unknown.err;
}

TEST_F(CliTest, InviteKeyTypedAtATerminalIsNotEchoed) {
  ScriptedGate gate;
  ChildProcess child(LAUNCHER_BINARY, {"set-invite-key"}, sandbox_.env(gate.base_url()),
                     {.input = {}, .stderr_is_terminal = false, .stdin_is_terminal = true});
  // A terminal echoes input that arrives while echo is still on, so nothing is typed until the
  // prompt has appeared.
  ASSERT_TRUE(child.read_until([](const std::string&, const std::string& err) {
    return err.find("Invite key: ") != std::string::npos;
  }));
  child.type("TYPED-SECRET-42\n");
  const ProcessResult result = child.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Stderr is not the terminal here, so both the prompt and the line break come from the launcher;
  // the Enter that was typed is not echoed and would leave the cursor on the prompt line.
  EXPECT_EQ(result.err, "Invite key: \n");
  EXPECT_EQ(child.terminal().find("TYPED-SECRET"), std::string::npos) << child.terminal();
  // A 403 is enough: the gate has recorded the request body by the time it refuses, and the body
  // is what shows which key was stored.
  gate.set_grant({403, "{}"});
  sandbox_.run(gate.base_url(), {"update"});
  ASSERT_EQ(gate.grant_request_bodies().size(), 1u);
  EXPECT_EQ(gate.grant_request_bodies()[0], R"({"key":"TYPED-SECRET-42","platform":"win64"})");
}

TEST_F(CliTest, InviteKeyFromStandardInput) {
  ScriptedGate gate;
  gate.set_manifest({200, manifest_json("1.0.0")});
  auto has_key = [&] {
    return sandbox_.run(gate.base_url(), {"status"}).out.find(R"("hasInviteKey":true)") !=
           std::string::npos;
  };
  EXPECT_FALSE(has_key());

  // White space alone trims to nothing. That is exit status 1, a failure while running, unlike the
  // 2 of a usage error.
  const ProcessResult blank = sandbox_.run(gate.base_url(), {"set-invite-key"}, " \t\r\n\n");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(last_line(blank.err), "invite key is empty");
  EXPECT_FALSE(has_key());

  // A blank line, an indent and a trailing space surround the key; the request body at the end of
  // the test shows that exactly those were cut off.
  const ProcessResult stored =
      sandbox_.run(gate.base_url(), {"set-invite-key"}, "\n  " + std::string(KEY) + " \n");
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.err, "");
  EXPECT_TRUE(has_key());

  // Blank input later leaves the stored key in place.
  EXPECT_EQ(sandbox_.run(gate.base_url(), {"set-invite-key"}, "").exit_code, 1);
  // This says that some key is stored; that it is still the same one is shown by the request body
  // below.
  EXPECT_TRUE(has_key());

  // The stored key is what the gate is asked with, inner white space kept.
  gate.set_grant({403, "{}"});
  const ProcessResult update = sandbox_.run(gate.base_url(), {"update"});
  EXPECT_EQ(last_line(update.err), "invite key rejected");
  ASSERT_EQ(gate.grant_request_bodies().size(), 1u);
  EXPECT_EQ(gate.grant_request_bodies()[0],
            R"({"key":")" + std::string(KEY) + R"(","platform":"win64"})");
}

TEST_F(CliTest, InviteKeyOnMoreThanOneLineIsRefused) {
  ScriptedGate gate;
  const fs::path stored = sandbox_.data_dir() / "invite_key";
  ASSERT_EQ(sandbox_.run(gate.base_url(), {"set-invite-key"}, "FIRST-KEY\n").exit_code, 0);
  const std::string first = read_file(stored);

  // The separators covered are LF, CRLF, a blank line between keys, a lone CR and U+2028, whose
  // UTF-8 form is e2 80 a8. The last input is 200001 bytes, more than a Linux pipe holds by
  // default (65536), so the launcher has to go on reading to find the second line.
  for (const std::string& input : std::vector<std::string>{
           "KEY-1\nKEY-2\n", "KEY-1\r\nKEY-2", "\nKEY-1\n\n  KEY-2\n", "KEY-1\rKEY-2",
           "KEY-1\xe2\x80\xa8KEY-2", std::string(100000, 'k') + "\n" + std::string(100000, 'k')}) {
    SCOPED_TRACE(input.substr(0, 20));
    const ProcessResult refused = sandbox_.run(gate.base_url(), {"set-invite-key"}, input);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "standard input holds more than one line: the invite key is one line (nothing "
              "stored)\n");
    EXPECT_EQ(read_file(stored), first);
  }
  // One line with white space around it, blank lines included, is one key.
  for (const char* input : {"KEY-3\r\n", "\n\n  KEY-3 \n\n"}) {
    const ProcessResult accepted = sandbox_.run(gate.base_url(), {"set-invite-key"}, input);
    EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
    gate.set_manifest({200, manifest_json("1.0.0")});
    gate.set_grant({403, "{}"});
    sandbox_.run(gate.base_url(), {"update"});
    EXPECT_EQ(gate.grant_request_bodies().back(), R"({"key":"KEY-3","platform":"win64"})");
  }
}

// A failure with an obvious next step names it on a terminal; piped, the
// failure's text stays the last line.
TEST_F(CliTest, NextStepFollowsTheErrorOnlyAtATerminal) {
  ScriptedGate gate;
  gate.set_manifest({200, manifest_json("1.0.0")});
  gate.set_grant({403, "{}"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string hint;
  };
  // The order counts, as the cases share one sandbox: the first needs it without a key, and the
  // third stores a wrong one before it runs.
  const Case cases[] = {
      {{"update"}, "no invite key stored", "run: talvor-launcher set-invite-key"},
      {{"play"}, "no version installed", "run: talvor-launcher update"},
      {{"update"},
       "invite key rejected",
       "run: talvor-launcher set-invite-key (to store another key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.error == "invite key rejected") {
      ASSERT_EQ(sandbox_.run(gate.base_url(), {"set-invite-key"}, "WRONG-KEY").exit_code, 0);
    }
    const ProcessResult piped = sandbox_.run(gate.base_url(), c.args);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.err, c.error + "\n");

    ChildProcess at_terminal(LAUNCHER_BINARY, c.args, sandbox_.env(gate.base_url()),
                             {.input = {}, .stderr_is_terminal = true});
    ProcessResult shown = at_terminal.wait();
    EXPECT_EQ(shown.exit_code, 1);
    // A terminal turns each line break into CR LF on output; dropping the CR lets the text be
    // compared as written.
    std::erase(shown.err, '\r');
    EXPECT_EQ(shown.err, c.error + "\n" + c.hint + "\n");
  }
  // Other failures get no hint, at a terminal too.
  gate.set_manifest({503, "{}"});
  // A handwritten record with an empty folder gets play past "no version installed". No game
  // binary is needed, since the manifest is checked before the folder is searched. The path goes
  // into the JSON unescaped, so it must hold no quote or backslash.
  fs::create_directories(sandbox_.data_dir() / "versions/1.0.0");
  write_file(sandbox_.data_dir() / "current.json",
             R"({"version":"1.0.0","install_path":")" +
                 (sandbox_.data_dir() / "versions/1.0.0").string() + "\"}");
  ChildProcess at_terminal(LAUNCHER_BINARY, {"play"}, sandbox_.env(gate.base_url()),
                           {.input = {}, .stderr_is_terminal = true});
  ProcessResult shown = at_terminal.wait();
  std::erase(shown.err, '\r');
  EXPECT_EQ(shown.err, "cannot verify current version: gate returned HTTP 503\n");
}

TEST_F(CliTest, StatusOfflineWritesTheFixedDiagnosticLineThenItsCause) {
  install("1.0.0");
  const UnreachableUrl unreachable;
  const std::string& nowhere = unreachable.url();
  const ProcessResult offline = sandbox_.run(nowhere, {"status"});
  EXPECT_EQ(offline.exit_code, 0);
  // The installed version and the key come from the data folder and are still known; nullptr
  // stands for JSON null in the three fields that need the manifest.
  EXPECT_TRUE(status_line_has(offline.out, {{"installedVersion", "1.0.0"},
                                            {"latestVersion", nullptr},
                                            {"changelog", nullptr},
                                            {"server", nullptr},
                                            {"hasInviteKey", true},
                                            {"status", "offline"}}));
  // The fixed line, exactly; then, on a line of its own, what libcurl said.
  const auto err_lines = lines(offline.err);
  ASSERT_EQ(err_lines.size(), 2u) << offline.err;
  EXPECT_EQ(err_lines[0],
            "manifest fetch failed (reporting offline): network error: error sending request for "
            "url (" +
                nowhere + "/manifest)");
  // libcurl puts the port and the time taken in the middle, which change from run to run, so the
  // two ends are compared.
  EXPECT_TRUE(
      err_lines[1].starts_with("manifest fetch cause: Failed to connect to 127.0.0.1 port "))
      << offline.err;
  EXPECT_TRUE(err_lines[1].ends_with("Couldn't connect to server")) << offline.err;

  ScriptedGate gate;
  gate.set_manifest({503, "{}"});
  const ProcessResult refused = sandbox_.run(gate.base_url(), {"status"});
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.out, offline.out);
  EXPECT_EQ(refused.err, "manifest fetch failed (reporting offline): gate returned HTTP 503\n");

  // Valid JSON that lacks the other fields is refused as a whole: its version 1.0.0 must not turn
  // up as latestVersion, which stays null as in the first report.
  gate.set_manifest({200, R"({"version":"1.0.0"})"});
  const ProcessResult mismatched = sandbox_.run(gate.base_url(), {"status"});
  EXPECT_EQ(mismatched.out, offline.out);
  EXPECT_EQ(lines(mismatched.err).size(), 1u);
  EXPECT_TRUE(mismatched.err.starts_with(
      "manifest fetch failed (reporting offline): manifest does not match the canonical schema: "));
}

TEST_F(CliTest, StatusLauncherOutdatedStillShowsTheManifest) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  DevGate gate({"--builds", builds.path().string(), "--min-launcher", kNewerLauncherVersion,
                "--changelog", "New \"map\"\nand caf\xc3\xa9", "--key", "K"});
  const ProcessResult status = sandbox_.run(gate.url(), {"status"});
  EXPECT_EQ(status.exit_code, 0);
  // With nothing installed the status would be updateAvailable; the launcher check takes
  // precedence. The server is the one DevGate announces when --server is not given, and the
  // changelog has to come through JSON escaping with its quotes, line break and two-byte letter
  // unchanged.
  EXPECT_TRUE(status_line_has(status.out, {{"installedVersion", nullptr},
                                           {"latestVersion", "1.0.0"},
                                           {"changelog", "New \"map\"\nand caf\xc3\xa9"},
                                           {"server", "127.0.0.1:7777"},
                                           {"hasInviteKey", false},
                                           {"status", "launcherOutdated"}}));
  EXPECT_EQ(status.err, "");
}

TEST_F(CliTest, PlayStartsTheGameWithTheServerAsOneArgument) {
  install("1.0.0");
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  // Spaces, quotes and a backslash would be split or altered by a shell or by careless quoting, so
  // argv shows whether the text went through as one argument.
  const std::string server = "eu west \"1\" \\ 7777";
  DevGate gate({"--builds", builds.path().string(), "--key", "K", "--server", server});
  const ProcessResult played = sandbox_.run(gate.url(), {"play"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  const GameReport game = sandbox_.wait_for_game();
  ASSERT_EQ(game.argv.size(), 2u);
  EXPECT_EQ(game.argv[1], server);
  EXPECT_EQ(game.cwd, (sandbox_.data_dir() / "versions/1.0.0").string());
}

TEST_F(CliTest, PlayStartsAnInstalledVersionNewerThanTheManifests) {
  install("1.0.0");
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  // 1.0.0 is installed and 0.9.9 announced: play asks that the game is not older than the
  // manifest, not that the two are equal.
  DevGate gate({"--builds", builds.path().string(), "--key", "K", "--manifest-version", "0.9.9"});
  ASSERT_EQ(sandbox_.run(gate.url(), {"play"}).exit_code, 0);
  EXPECT_EQ(sandbox_.wait_for_game().argv.size(), 2u);
}

TEST_F(CliTest, PlayFailures) {
  // Nothing installed: the gate is not even asked.
  {
    ScriptedGate gate;
    expect_play_fails(gate.base_url(), "no version installed");
    EXPECT_TRUE(gate.requests().empty());
  }
  install("1.0.0");
  const UnreachableUrl unreachable;
  const std::string& nowhere = unreachable.url();
  expect_play_fails(
      nowhere, "cannot verify current version: network error: error sending request for url (" +
                   nowhere + "/manifest)");

  BuildsFolder builds;
  builds.add_sample("1.0.0");
  const std::string dir = builds.path().string();
  {
    DevGate gate({"--builds", dir, "--key", "K", "--manifest-status", "503"});
    expect_play_fails(gate.url(), "cannot verify current version: gate returned HTTP 503");
  }
  {
    // The launcher check comes first, even with the game outdated too.
    DevGate gate({"--builds", dir, "--key", "K", "--min-launcher", kNewerLauncherVersion,
                  "--manifest-version", "2.0"});
    expect_play_fails(gate.url(), "launcher update required");
  }
  {
    DevGate gate({"--builds", dir, "--key", "K", "--manifest-version", "1.0.1"});
    expect_play_fails(gate.url(), "game update required");
  }
  // Announces 1.0.0 from the sample build, so the version check passes from here on and each
  // failure below comes from the installed folder.
  DevGate gate({"--builds", dir, "--key", "K"});
  const fs::path installed = sandbox_.data_dir() / "versions/1.0.0";

  // The binary cannot be started.
  fs::permissions(installed / "Talvor.exe", fs::perms::owner_read | fs::perms::owner_write);
  // The file is found but has no execute bit, which exec refuses with EACCES, for root as well.
  // Finding the binary and starting it therefore fail with different texts.
  const ProcessResult refused = sandbox_.run(gate.url(), {"play"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(last_line(refused.err), "failed to start the game: Permission denied");
  EXPECT_FALSE(fs::exists(sandbox_.game_report()));

  // The binary is gone, or sits too deep.
  fs::create_directories(installed / "bin/x64");
  // Two levels down, in bin/x64, is past the search; one level down, as in Talvor/Talvor.exe of
  // the 1.1.0 sample, would be found.
  fs::rename(installed / "Talvor.exe", installed / "bin/x64/Talvor.exe");
  expect_play_fails(gate.url(), "game binary not found under " + installed.string() +
                                    ": expected Talvor.exe (at the root or one level down)");

  // A record naming a folder that no longer exists.
  fs::remove_all(installed);
  // current.json still names the version, so it counts as installed and the failure is the missing
  // binary, not "no version installed".
  expect_play_fails(gate.url(), "game binary not found under " + installed.string() +
                                    ": expected Talvor.exe (at the root or one level down)");

  // Nothing in the data folder changed on the way.
  EXPECT_TRUE(fs::exists(sandbox_.data_dir() / "current.json"));
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "current.json.tmp"));
}

}  // namespace
}  // namespace talvor::test
