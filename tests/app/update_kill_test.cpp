// An update killed at any moment (the window closed, the machine shut down)
// must leave the installation as it was or as it will be, never in between,
// and the next update must go through.

#include "install/current_install.h"
#include "launcher_harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
  for (int i = 0; i < 1200; ++i) {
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
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(sandbox.run(gate.url(), {"update"}).exit_code, 0);
  const auto full_run = std::chrono::steady_clock::now() - started;
  const std::string new_record = read_file(data / "current.json");
  const Files new_files = snapshot(data / "versions/1.1.0");
  ASSERT_GT(new_files.size(), 1200u);

  constexpr int KILLS = 24;
  int interrupted = 0;
  for (int i = 0; i < KILLS; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    // Back to 1.0.0 as the installed version; whatever an earlier kill left
    // in tmp or versions/1.1.0 stays for the next update to deal with.
    write_file(data / "current.json", old_record);

    ChildProcess update(LAUNCHER_BINARY, {"update"}, sandbox.env(gate.url()));
    // Kill points spread over the whole length of an update, launch included.
    std::this_thread::sleep_for(full_run * (2 * i + 1) / (2 * KILLS));
    update.kill(SIGKILL);
    const ProcessResult killed = update.wait();

    const auto record = install::read_current_install(data);
    ASSERT_TRUE(record.has_value()) << "current.json must always be readable";
    const std::string text = read_file(data / "current.json");
    ASSERT_TRUE(text == old_record || text == new_record) << text;
    const Files& expected = text == old_record ? old_files : new_files;
    EXPECT_EQ(snapshot(record->install_path), expected)
        << "current.json names " << record->install_path;
    if (killed.term_signal == SIGKILL && text == old_record) ++interrupted;

    const ProcessResult next = sandbox.run(gate.url(), {"update"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(read_file(data / "current.json"), new_record);
    EXPECT_EQ(snapshot(data / "versions/1.1.0"), new_files);
    EXPECT_EQ(snapshot(data / "versions/1.0.0"), old_files);
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
  }
  // Most kill points fall before the switch; otherwise this proved nothing.
  EXPECT_GE(interrupted, KILLS / 2);
}

}  // namespace
}  // namespace talvor::test
