// The update command against hosts and archives that would fill the disk:
// the real executable in its command-line mode, a scripted gate, real
// archives and a small file system as the data directory's.

#include "install/disk_budget.h"
#include "install/small_disk.h"
#include "launcher_harness.h"
#include "scripted_gate.h"
#include "support/http_servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace talvor::test {
namespace {

constexpr std::string_view KEY = "ALPHA-7Q2-KEY";
// The reserve the launcher keeps free, and a little room above it.
constexpr std::uint64_t kReserve = std::uint64_t{256} << 20;
constexpr std::uint64_t kRoom = std::uint64_t{24} << 20;

void store_key(const LauncherSandbox& sandbox, const std::string& url) {
  const ProcessResult stored = sandbox.run(url, {"set-invite-key"}, std::string(KEY) + "\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
}

std::string record_of(const LauncherSandbox& sandbox, std::string_view version) {
  return "{\n  \"version\": \"" + std::string(version) + "\",\n  \"install_path\": \"" +
         (sandbox.data_dir() / "versions" / version).string() + "\"\n}";
}

// Bytes the file system gives the files below `dir`.
std::uint64_t allocated(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// The grant's size is announced, never compared: whatever it says, the
// archive as the host sends it is installed.
TEST(DiskBounds, TheGrantsSizeIsNeverCompared) {
  const std::string archive = game_build("1.1.0").bytes();
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{0}, 10 * archive.size()}) {
    SCOPED_TRACE(size);
    LauncherSandbox sandbox;
    ScriptedGate gate;
    gate.set_manifest({200, manifest_json("1.1.0")});
    gate.publish("game.zip", archive, "1.1.0");
    gate.set_grant(
        {200, grant_json(gate.archive_url("game.zip"), sha256_hex(archive), size, "1.1.0")});
    store_key(sandbox, gate.base_url());
    const ProcessResult updated = sandbox.run(gate.base_url(), {"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(read_file(sandbox.data_dir() / "current.json"), record_of(sandbox, "1.1.0"));
    EXPECT_EQ(tree(sandbox.data_dir() / "tmp"), std::set<std::string>{});
  }
}

// Each way an update could fill the disk is refused with its text, leaves the
// installed version current and nothing of the new one behind, and gives the
// space back (but for the archive an unpack failure leaves in tmp until the
// next download, as after any failed installation).
TEST(DiskBounds, NothingFillsTheDisk) {
  HttpServer endless;
  endless.routes().Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      static const std::string piece(64 * 1024, 'z');
      return sink.write(piece.data(), piece.size());
    });
  });
  endless.start();

  struct Case {
    std::string name;
    std::string mount_options;
    std::function<std::string()> archive;  // empty: the endless host
    std::string prefix;
    bool archive_stays;
  };
  const std::vector<Case> cases = {
      {"quoted overlap", "", [] { return quoted_overlap_bomb(250, 1 << 20); },
       "unpack failed: invalid Zip archive: Entries overlap", true},
      {"declares more than is free", "",
       [] { return ZipBuilder{}.file("huge.pak", std::string(64 << 20, '\0')).bytes(); },
       "unpack failed: not enough disk space: needs 64.0 MB, ", true},
      {"endless chunked host", "", nullptr, "io error: not enough disk space: needs ", false},
      {"more entries than free inodes", "nr_inodes=3000",
       [] {
         ZipBuilder zip;
         for (int i = 0; i < 6000; ++i)
           zip.file("data/f" + std::to_string(i), "", ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: not enough disk space: needs 6000 inodes (one per file or folder), ", true},
      {"no space left in the middle", "nr_inodes=1400",
       [] {
         // The entries fit the free inodes above their reserve, the 15
         // folders each of them implies do not.
         ZipBuilder zip;
         zip.file("Talvor.exe", "game", ZipBuilder::kStored, 0755);
         for (int i = 0; i < 100; ++i)
           zip.file("d" + std::to_string(i) + "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/f", "",
                    ZipBuilder::kStored);
         return zip.bytes();
       },
       "unpack failed: i/o error: No space left on device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    SmallDisk disk(sandbox.xdg(), kReserve + kRoom, c.mount_options);
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a small tmpfs (" << disk.error()
                   << "); the install tests cover the disk budget through the free-space hook";
    }
    ScriptedGate gate;
    store_key(sandbox, gate.base_url());
    gate.set_manifest({200, manifest_json("1.0.0")});
    gate.publish("1.0.0.zip", game_build("1.0.0").bytes(), "1.0.0");
    const ProcessResult first = sandbox.run(gate.base_url(), {"update"});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    const fs::path data = sandbox.data_dir();
    const Files versions_before = snapshot(data / "versions");
    const std::uint64_t free_before = disk.free_bytes();

    gate.set_manifest({200, manifest_json("1.1.0")});
    if (c.archive) {
      gate.publish("1.1.0.zip", c.archive(), "1.1.0");
    } else {
      gate.set_grant(
          {200, grant_json(endless.url("/endless.zip"), std::string(64, '0'), 1, "1.1.0")});
    }
    const ProcessResult failed = sandbox.run(gate.base_url(), {"update"});
    EXPECT_EQ(failed.exit_code, 1);
    const std::string text = last_line(failed.err);
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    if (text.find("not enough disk space") != std::string::npos) {
      EXPECT_TRUE(text.ends_with(c.mount_options.empty()
                                     ? " free, of which the launcher keeps 256.0 MB free"
                                     : " free, of which the launcher keeps 1024 free"))
          << text;
    }
    EXPECT_EQ(read_file(data / "current.json"), record_of(sandbox, "1.0.0"));
    EXPECT_EQ(snapshot(data / "versions"), versions_before);
    const auto in_tmp = tree(data / "tmp");
    if (c.archive_stays) {
      EXPECT_EQ(in_tmp, std::set<std::string>{"Talvor-1.1.0.zip"});
    } else {
      EXPECT_EQ(in_tmp, std::set<std::string>{});
    }
    EXPECT_EQ(disk.free_bytes() + allocated(data / "tmp"), free_before);
  }
}

// Where a declared length fits the free space but not above the reserve, the
// text says what is needed, what is free and what the launcher keeps free.
TEST(DiskBounds, TheRefusalNamesTheReserve) {
  LauncherSandbox sandbox;
  SmallDisk disk(sandbox.xdg(), kReserve + kRoom);
  TALVOR_REQUIRE_SMALL_DISK(disk);
  ScriptedGate gate;
  store_key(sandbox, gate.base_url());
  const std::uint64_t free = disk.free_bytes();
  const std::uint64_t declared = free - (std::uint64_t{1} << 20);
  HttpServer host;
  host.routes().Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(declared, "application/zip",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string piece(64 * 1024, 'z');
                               return sink.write(piece.data(), std::min(length, piece.size()));
                             });
  });
  host.start();
  gate.set_manifest({200, manifest_json("1.0.0")});
  gate.set_grant({200, grant_json(host.url("/big.zip"), std::string(64, '0'), 1, "1.0.0")});

  const ProcessResult failed = sandbox.run(gate.base_url(), {"update"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(last_line(failed.err),
            "io error: not enough disk space: needs " + install::format_size(declared) + ", " +
                install::format_size(free) + " free, of which the launcher keeps 256.0 MB free");
  EXPECT_EQ(tree(sandbox.data_dir() / "tmp"), std::set<std::string>{});
  EXPECT_EQ(disk.free_bytes(), free);
}

// A file system that reports no sizes (ramfs: statvfs gives no blocks and no
// inodes) cannot tell: nothing is refused ahead, the update installs and the
// game starts.
TEST(DiskBounds, AFileSystemThatTellsNoSizeRefusesNothing) {
  LauncherSandbox sandbox;
  if (::mount("ramfs", sandbox.xdg().c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a ramfs (" << std::strerror(errno) << ")";
  struct Unmount {
    fs::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{sandbox.xdg()};
  struct statvfs info {};
  ASSERT_EQ(::statvfs(sandbox.xdg().c_str(), &info), 0);
  ASSERT_EQ(info.f_blocks, 0u) << "not the file system this test is about";

  ScriptedGate gate;
  store_key(sandbox, gate.base_url());
  gate.set_manifest({200, manifest_json("1.1.0")});
  gate.publish("game.zip", game_build("1.1.0").bytes(), "1.1.0");
  const ProcessResult updated = sandbox.run(gate.base_url(), {"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(read_file(sandbox.data_dir() / "current.json"), record_of(sandbox, "1.1.0"));
  const ProcessResult played = sandbox.run(gate.base_url(), {"play"});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  EXPECT_EQ(sandbox.wait_for_game().cwd, (sandbox.data_dir() / "versions" / "1.1.0").string());
}

// A tree far deeper than the files a process may have open installs, is
// replaced by a re-install, and goes again when a later unpack fails, all
// with at most 256 open files.
TEST(DiskBounds, ATreeDeeperThanTheOpenFileLimit) {
  constexpr int kLevels = 2000;
  std::string deep;
  for (int i = 0; i < kLevels; ++i) deep += "d/";
  ZipBuilder good = game_build("1.1.0");
  good.file(deep + "bottom.txt", "bottom", ZipBuilder::kStored);
  ZipBuilder bad = game_build("1.2.0");
  bad.file(deep + "bottom.txt", "bottom", ZipBuilder::kStored);
  bad.file("broken.bin", "broken", ZipBuilder::kStored);
  bad.last().crc32 = 1;

  LauncherSandbox sandbox;
  // On a small memory file system when one can be mounted: its sync costs
  // nothing, whatever the machine's disks are busy with.
  SmallDisk disk(sandbox.xdg(), kReserve + kRoom);
  if (!disk.mounted()) std::cout << "cannot mount a tmpfs (" << disk.error() << "); on disk\n";
  ScriptedGate gate;
  store_key(sandbox, gate.base_url());
  auto update = [&] {
    return run_process("/bin/sh",
                       {"-c", "ulimit -n 256 && exec \"$0\" update", LAUNCHER_BINARY.string()},
                       sandbox.env(gate.base_url()));
  };
  const fs::path versions = sandbox.data_dir() / "versions";
  auto bottom_of = [&](std::string_view version) -> std::optional<std::string> {
    int fd = ::open((versions / version).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < kLevels; ++i) {
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return std::nullopt;
    const int file = ::openat(fd, "bottom.txt", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    if (file < 0) return std::nullopt;
    char buffer[16];
    const auto n = ::read(file, buffer, sizeof buffer);
    ::close(file);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  };

  gate.set_manifest({200, manifest_json("1.1.0")});
  gate.publish("deep.zip", good.bytes(), "1.1.0");
  const ProcessResult installed = update();
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(bottom_of("1.1.0"), "bottom");

  // The gate grants the installed version again: unpacked beside it, swapped
  // in, and the old copy removed.
  gate.set_manifest({200, manifest_json("1.2.0")});
  const ProcessResult replaced = update();
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(bottom_of("1.1.0"), "bottom");

  // A failed unpack of a new version removes its deep partial tree.
  gate.publish("bad.zip", bad.bytes(), "1.2.0");
  const ProcessResult failed = update();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(last_line(failed.err).starts_with("unpack failed: invalid Zip archive: ZIP bad CRC"))
      << failed.err;
  EXPECT_FALSE(fs::exists(versions / "1.2.0"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(versions)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"1.1.0"});
  EXPECT_EQ(read_file(sandbox.data_dir() / "current.json"), record_of(sandbox, "1.1.0"));
}

}  // namespace
}  // namespace talvor::test
