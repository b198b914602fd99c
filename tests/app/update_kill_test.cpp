// An update killed at any moment (the window closed, the machine shut down)
// must leave the installation as it was or as it will be, never in between,
// and the next update must go through.

#include "install/current_install.h"
#include "launcher_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

namespace talvor::test {
namespace {

constexpr std::string_view KEY = "KILL-TEST-KEY";

// When the inode of `path` last changed (it was created, written or renamed).
std::optional<timespec> changed_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_ctim;
}

bool not_before(const timespec& time, const timespec& since) {
  return time.tv_sec != since.tv_sec ? time.tv_sec > since.tv_sec : time.tv_nsec >= since.tv_nsec;
}

// The size of `file` if it was created or written since `since`.
std::optional<std::uint64_t> fresh_size(const fs::path& file, const timespec& since) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !not_before(info.st_ctim, since)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// How many files below `dir` were created or written since `since`.
std::size_t fresh_files(const fs::path& dir, const timespec& since) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto changed = changed_at(it->path());
    if (changed && it->is_regular_file(ec) && not_before(*changed, since)) ++count;
  }
  return count;
}

// A moment to kill the update at, by what it has done so far.
struct KillPoint {
  std::string name;
  std::function<bool(const timespec& since)> reached;
};

// Lets `process` run until `reached()` holds, reading its output meanwhile
// and looking again whenever it writes, at least every millisecond. False
// when it ended first (or, for a hung test, after two minutes).
bool run_until(ChildProcess& process, const std::function<bool()>& reached) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!reached()) {
    if (!process.output_open() || std::chrono::steady_clock::now() > limit) return false;
    process.read_until([](const std::string&, const std::string&) { return false; },
                       std::chrono::milliseconds(1));
  }
  return true;
}

// Files of incompressible bytes in the big build.
constexpr int CHUNKS = 200;

std::string chunk_path(int chunk) {
  return "Talvor/data/" + std::to_string(chunk / 25) + "/chunk" + std::to_string(chunk) + ".bin";
}

// Many files and enough incompressible bytes that downloading and unpacking
// both take a while.
std::string big_build(std::string_view version) {
  ZipBuilder zip = game_build(version, "Talvor");
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < CHUNKS; ++i) {
    zip.file(chunk_path(i), noise(8192, state));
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
  ASSERT_GT(new_files.size(), static_cast<std::size_t>(CHUNKS));

  // The kill points follow what the update has visibly done: its archive
  // appearing and growing in tmp, files of the build appearing in
  // versions/1.1.0 and current.json changing. What belongs to the update
  // under test is told apart from leftovers by the inode change time, which
  // no program sets: it is at least that of current.json, rewritten just
  // before each start.
  const std::uint64_t archive_size = read_file(builds.path() / "Talvor-1.1.0.zip").size();
  const fs::path archive = data / "tmp/Talvor-1.1.0.zip";
  std::vector<KillPoint> points;
  points.push_back({"at its start", [](const timespec&) { return true; }});
  points.push_back({"archive created",
                    [&](const timespec& since) { return fresh_size(archive, since).has_value(); }});
  for (std::uint64_t quarter = 1; quarter <= 4; ++quarter) {
    points.push_back({"archive " + std::to_string(quarter) + "/4 downloaded",
                      [&, quarter](const timespec& since) {
                        const auto size = fresh_size(archive, since);
                        return size && *size >= archive_size * quarter / 4;
                      }});
  }
  for (int chunk : {0, 50, 100, 150, CHUNKS - 1}) {
    const fs::path file = data / "versions/1.1.0" / chunk_path(chunk);
    points.push_back(
        {"chunk " + std::to_string(chunk) + " unpacked",
         [file](const timespec& since) { return fresh_size(file, since).has_value(); }});
  }
  points.push_back({"current.json switched", [&](const timespec&) {
                      return read_file(data / "current.json") == new_record;
                    }});

  int interrupted = 0;
  std::map<std::string, int> stages;
  for (const KillPoint& point : points) {
    SCOPED_TRACE("killed when " + point.name);
    // Back to 1.0.0 as the installed version; whatever an earlier kill left
    // in tmp or versions/1.1.0 stays for the next update to deal with.
    write_file(data / "current.json", old_record);
    const timespec since = changed_at(data / "current.json").value();

    ChildProcess update(LAUNCHER_BINARY, {"update"}, sandbox.env(gate.url()),
                        ChildProcess::Options{{}, /*stderr_is_terminal=*/true});
    run_until(update, [&] { return point.reached(since); });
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
    // Where the kill landed: before the download, during it, during the
    // installation, or after the switch.
    const bool unpacking = fresh_files(data / "versions/1.1.0", since) > 0 ||
                           tree(data / "versions/1.1.0").size() != new_files.size();
    const char* stage = text == new_record           ? "switched"
                        : tree(data / "tmp").empty() ? "before download"
                        : unpacking                  ? "installing"
                                                     : "downloading";
    ++stages[stage];
    std::cout << "killed when " << point.name << ": " << stage << "\n";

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
  // Most kill points fall before the switch, and every stage saw a kill;
  // otherwise this proved nothing.
  EXPECT_GE(interrupted, static_cast<int>(points.size()) / 2);
  for (const char* stage : {"before download", "downloading", "installing", "switched"})
    EXPECT_GT(stages[stage], 0) << stage;
}

}  // namespace
}  // namespace talvor::test
