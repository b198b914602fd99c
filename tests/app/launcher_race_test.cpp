// Two launcher processes on one data folder: the second waits for the first
// instead of replacing the installation under it.

#include "launcher_harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

namespace talvor::test {
namespace {

constexpr std::string_view KEY = "RACE-TEST-KEY";
constexpr std::string_view WAITING = "waiting for another launcher";

// Two hundred files of incompressible bytes next to the game binary.
std::string many_files_build(std::string_view version) {
  ZipBuilder zip = game_build(version);
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (int i = 0; i < 200; ++i) {
    zip.file("data/chunk" + std::to_string(i) + ".bin", noise(2048, state));
  }
  return zip.bytes();
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// The highest percentage the progress bar has shown, or -1 before the first.
int percent_shown(const std::string& err) {
  int highest = -1;
  for (auto at = err.find('%'); at != std::string::npos; at = err.find('%', at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(err[start - 1]))) --start;
    if (start < at) highest = std::max(highest, std::stoi(err.substr(start, at - start)));
  }
  return highest;
}

TEST(LauncherRace, TwoUpdatesAtOnceLeaveOneWholeInstallation) {
  BuildsFolder builds;
  builds.add("1.0.0", many_files_build("1.0.0"));

  // What one update alone installs.
  Files expected;
  {
    DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--quiet"});
    LauncherSandbox reference;
    ASSERT_EQ(reference.run(gate.url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
    const ProcessResult alone = reference.run(gate.url(), {"update"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    expected = snapshot(reference.data_dir() / "versions/1.0.0");
    ASSERT_GT(expected.size(), 200u);
  }

  LauncherSandbox sandbox;
  const fs::path data = sandbox.data_dir();
  // The moments at which the second launcher starts, read off the first
  // one's progress bar, and whether the first surely still holds the lock then
  // (after the download, the installation may already be over).
  struct Offset {
    std::string name;
    std::function<bool(const std::string&)> ready;
    bool first_holds_lock;
  };
  const std::vector<Offset> offsets = {
      {"together", nullptr, false},
      {"download began", [](const std::string& err) { return percent_shown(err) >= 0; }, true},
      {"half downloaded", [](const std::string& err) { return percent_shown(err) >= 50; }, true},
      {"download complete", [](const std::string& err) { return percent_shown(err) >= 100; },
       false},
  };
  for (const auto& [name, ready, first_holds_lock] : offsets) {
    SCOPED_TRACE(name);
    // Every round re-installs the same version over what the last one left,
    // as after a lost current.json: both launchers want to replace it.
    DevGate gate(
        {"--builds", builds.path().string(), "--key", std::string(KEY), "--piece-delay-ms", "150"});
    ASSERT_EQ(sandbox.run(gate.url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
    fs::remove(data / "current.json");

    auto start = [&] {
      return std::make_unique<ChildProcess>(LAUNCHER_BINARY, std::vector<std::string>{"update"},
                                            sandbox.env(gate.url()),
                                            ChildProcess::Options{{}, /*stderr_is_terminal=*/true});
    };
    auto first = start();
    if (ready) {
      ASSERT_TRUE(first->read_until([&](const std::string&, const std::string& err) {
        return ready(err);
      })) << first->err();
    }
    auto second = start();
    const ProcessResult a = first->wait();
    const ProcessResult b = second->wait();
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;

    // One of them installed; the other waited, then found the game current.
    const std::vector<std::string> requests = gate.stop();
    EXPECT_EQ(count_prefix(requests, "POST /download"), 1u);
    const std::size_t waits = (a.err.find(WAITING) != a.err.npos ? 1u : 0u) +
                              (b.err.find(WAITING) != b.err.npos ? 1u : 0u);
    EXPECT_LE(waits, 1u);
    if (first_holds_lock) {
      EXPECT_EQ(a.err.find(WAITING), std::string::npos);
      EXPECT_NE(b.err.find(WAITING), std::string::npos) << b.err;
    }
    for (const std::string& out : {a.out, b.out}) {
      EXPECT_NE(out.find(R"("installedVersion":"1.0.0")"), std::string::npos) << out;
      EXPECT_NE(out.find(R"("status":"upToDate")"), std::string::npos) << out;
    }
    EXPECT_EQ(snapshot(data / "versions/1.0.0"), expected);
    EXPECT_TRUE(tree(data / "tmp").empty());
  }
}

// Whether process `pid` is running (not ended and waiting to be reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.rfind(") ");
  return state != std::string::npos && line.substr(state + 2, 1) != "Z";
}

TEST(LauncherRace, ALauncherWaitingForAnotherGivesUpAtOnceOnCtrlC) {
  BuildsFolder builds;
  builds.add("1.0.0", many_files_build("1.0.0"));
  // After its first piece the archive stalls far longer than the test runs,
  // so the first launcher holds the lock throughout.
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--piece-delay-ms",
                "3600000", "--quiet"});
  LauncherSandbox sandbox;
  ASSERT_EQ(sandbox.run(gate.url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
  const fs::path data = sandbox.data_dir();

  for (const std::string command : {"update", "play"}) {
    SCOPED_TRACE(command);
    ChildProcess first(LAUNCHER_BINARY, {"update"}, sandbox.env(gate.url()),
                       ChildProcess::Options{{}, /*stderr_is_terminal=*/true});
    ASSERT_TRUE(first.read_until([](const std::string&, const std::string& err) {
      return percent_shown(err) >= 0;
    })) << first.err();

    ChildProcess second(LAUNCHER_BINARY, {command}, sandbox.env(gate.url()));
    ASSERT_TRUE(second.read_until([](const std::string&, const std::string& err) {
      return err.find(WAITING) != std::string::npos;
    })) << second.err();
    // The first launcher's partial archive is its own; everything else, and
    // the names of everything, belong to the state the second must keep.
    const std::set<std::string> names = tree(data);
    Files kept = snapshot(data);
    std::erase_if(kept, [](const auto& entry) { return entry.first.starts_with("tmp/"); });

    second.kill(SIGINT);
    const ProcessResult given_up = second.wait();
    EXPECT_TRUE(given_up.term_signal == SIGINT || given_up.exit_code == 130)
        << given_up.exit_code << " " << given_up.term_signal << "\n"
        << given_up.err;
    // It said so once, and did not wait for the first to finish.
    EXPECT_EQ(given_up.err.find(WAITING), given_up.err.rfind(WAITING)) << given_up.err;
    EXPECT_TRUE(running(first.pid()));

    EXPECT_EQ(tree(data), names);
    Files after = snapshot(data);
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("tmp/"); });
    EXPECT_EQ(after, kept);
    EXPECT_FALSE(fs::exists(data / "current.json"));
    first.kill(SIGKILL);
    first.wait();
  }
}

}  // namespace
}  // namespace talvor::test
