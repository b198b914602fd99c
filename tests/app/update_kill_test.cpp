// An update killed at any moment (the window closed, the machine shut down)
// must leave the installation as it was or as it will be, never in between,
// and the next update must go through.

#include "install/current_install.h"
#include "launcher_harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

namespace talvor::test {
namespace {

constexpr std::string_view KEY = "KILL-TEST-KEY";

using Files = std::map<std::string, std::string>;

// Every file below `dir` with its content; directories with an empty one.
Files snapshot(const fs::path& dir) {
  Files files;
  for (const std::string& entry : tree(dir)) {
    files[entry] = entry.ends_with('/') ? std::string() : read_file(dir / entry);
  }
  return files;
}

// Many files and enough incompressible bytes that downloading and unpacking
// both take a while.
std::string big_build(std::string_view version) {
  ZipBuilder zip = game_build(version, "Talvor");
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 800; ++i) {
    std::string data(2048, '\0');
    for (char& c : data) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state);
    }
    zip.file("Talvor/data/" + std::to_string(i / 100) + "/chunk" + std::to_string(i) + ".bin",
             data);
  }
  return zip.bytes();
}

TEST(UpdateKill, KilledAnywhereLeavesAWholeInstallationAndTheNextUpdateSucceeds) {
  BuildsFolder builds;
  builds.add_sample("1.0.0");
  DevGate gate({"--builds", builds.path().string(), "--key", std::string(KEY), "--quiet",
                "--piece-delay-ms", "3"});
  LauncherSandbox sandbox;
  const fs::path data = sandbox.data_dir();
  ASSERT_EQ(sandbox.run(gate.url(), {"set-invite-key"}, std::string(KEY)).exit_code, 0);
  ASSERT_EQ(sandbox.run(gate.url(), {"update"}).exit_code, 0);
  const std::string old_record = read_file(data / "current.json");
  const Files old_files = snapshot(data / "versions/1.0.0");

  builds.add("1.1.0", big_build("1.1.0"));
  ASSERT_EQ(sandbox.run(gate.url(), {"update"}).exit_code, 0);
  const std::string new_record = read_file(data / "current.json");
  const Files new_files = snapshot(data / "versions/1.1.0");
  ASSERT_GT(new_files.size(), 800u);

  // Times one update from 1.0.0 to 1.1.0, with the 1.1.0 folder already
  // there as it is in every round below: from the first progress drawn on its
  // terminal (the download has begun) to its end.
  using Clock = std::chrono::steady_clock;
  auto start_update = [&] {
    return std::make_unique<ChildProcess>(LAUNCHER_BINARY, std::vector<std::string>{"update"},
                                          sandbox.env(gate.url()),
                                          ChildProcess::Options{{}, /*stderr_is_terminal=*/true});
  };
  auto download_began = [](const std::string&, const std::string& err) {
    return err.find('%') != std::string::npos;
  };
  write_file(data / "current.json", old_record);
  auto timed = start_update();
  const auto launched = Clock::now();
  ASSERT_TRUE(timed->read_until(download_began));
  const auto began = Clock::now();
  ASSERT_EQ(timed->wait().exit_code, 0);
  const auto startup = began - launched;
  const auto rest = Clock::now() - began;

  // A few kill points fall before the download; the others are spread over
  // the download, the digest check, the unpacking and the switch.
  constexpr int EARLY = 3;
  constexpr int KILLS = 20;
  int interrupted = 0;
  std::map<std::string, int> stages;
  for (int i = 0; i < KILLS; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    // Back to 1.0.0 as the installed version; whatever an earlier kill left
    // in tmp or versions/1.1.0 stays for the next update to deal with.
    write_file(data / "current.json", old_record);

    auto update = start_update();
    if (i < EARLY) {
      std::this_thread::sleep_for(startup * (2 * i + 1) / (2 * EARLY));
    } else {
      ASSERT_TRUE(update->read_until(download_began));
      std::this_thread::sleep_for(rest * (2 * (i - EARLY) + 1) / (2 * (KILLS - EARLY)));
    }
    update->kill(SIGKILL);
    const ProcessResult killed = update->wait();

    const auto record = install::read_current_install(data);
    ASSERT_TRUE(record.has_value()) << "current.json must always be readable";
    const std::string text = read_file(data / "current.json");
    ASSERT_TRUE(text == old_record || text == new_record) << text;
    const Files& expected = text == old_record ? old_files : new_files;
    EXPECT_EQ(snapshot(record->install_path), expected)
        << "current.json names " << record->install_path;
    if (killed.term_signal == SIGKILL && text == old_record) ++interrupted;
    // Where the kill landed: before the download, during it, during the
    // installation, or after the switch.
    const std::size_t unpacked = tree(data / "versions/1.1.0").size();
    const char* stage = text == new_record             ? "switched"
                        : tree(data / "tmp").empty()   ? "before download"
                        : unpacked == new_files.size() ? "downloading"
                                                       : "installing";
    ++stages[stage];

    const ProcessResult next = sandbox.run(gate.url(), {"update"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(read_file(data / "current.json"), new_record);
    EXPECT_EQ(snapshot(data / "versions/1.1.0"), new_files);
    EXPECT_EQ(snapshot(data / "versions/1.0.0"), old_files);
    if (text == new_record) {
      // Killed after the switch but before the archive was deleted: the next
      // update finds the game current and leaves tmp to the next download.
      for (const std::string& left : tree(data / "tmp")) EXPECT_EQ(left, "Talvor-1.1.0.zip");
    } else {
      EXPECT_TRUE(fs::is_directory(data / "tmp") && tree(data / "tmp").empty());
    }
  }
  for (const auto& [stage, count] : stages)
    std::cout << "killed " << stage << ": " << count << "\n";
  // Most kill points fall before the switch; otherwise this proved nothing.
  EXPECT_GE(interrupted, KILLS / 2);
}

}  // namespace
}  // namespace talvor::test
