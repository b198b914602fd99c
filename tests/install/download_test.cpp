/*
 * Runs download_archive against local HTTP servers and checks the result, the reported progress
 * and what stays in data/tmp. The download() helper starts the coroutine on the runtime's workers,
 * blocks until it ends and returns result and events together, which the tests compare with what
 * their own server sent. After a failed download data/tmp is expected to exist and be empty. The
 * disk tests mount a small file system or set the free-space probe, which is shared by the whole
 * process and has to be set back to nullptr. The last tests check the size texts and the disk
 * budget directly, without a server.
 */
#include "install/archive.h"
#include "install/current_install.h"
#include "install/disk_budget.h"
#include "install/free_space.h"
#include "runtime/runtime.h"
#include "small_disk.h"
#include "support/http_servers.h"
#include "support/temp_dir.h"
#include "support/unreachable_url.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <rapidjson/document.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace talvor::install {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::RawConnection;
using test::RawServer;
using test::read_file;
using test::response_head;
using test::TempDir;

// Seeded with the size, so the same size gives the same bytes in every run. Whole 8-byte words are
// copied, so the buffer starts 8 bytes too long and is cut at the end: for size 17 the last word
// goes to offsets 16 to 23 of a 25-byte buffer.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 rng(size);
  std::string out(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(out.data() + i, &word, 8);
  }
  out.resize(size);
  return out;
}

// What one download left behind: its outcome, and the progress events in the order they were
// reported.
struct Download {
  std::expected<fs::path, InstallError> result;
  std::vector<DownloadProgress> events;
};

// Runs download_archive as the update task does: on the runtime's workers.
Download download(const fs::path& data, const std::string& url, http::Client& client,
                  std::uint64_t reserve = 0) {
  // A default-constructed expected would hold an empty path and count as success, so the result
  // starts as an error until the real one is assigned.
  Download d{std::unexpected(InstallError::io("not run")), {}};
  // The callback keeps a reference to the local d and runs while the coroutine does. That works
  // because the get() below blocks this function until the coroutine has finished, and it also
  // means the events are complete when d is returned.
  auto task = download_archive(
      data, url, "Talvor-1.1.zip", reserve,
      [&d](const DownloadProgress& p) { d.events.push_back(p); }, client,
      runtime::Runtime::global().blocking());
  d.result =
      asio::co_spawn(runtime::Runtime::global().workers(), std::move(task), asio::use_future).get();
  return d;
}

// downloaded only grows, by one piece per event, and ends at `size`.
void expect_steady_progress(const std::vector<DownloadProgress>& events, std::uint64_t size,
                            std::optional<std::uint64_t> total) {
  // A fatal assertion in a helper returns from the helper only, not from the calling test. Here it
  // guards the events.back() below, which is undefined on an empty vector.
  ASSERT_FALSE(events.empty());
  std::uint64_t previous = 0;
  for (const auto& e : events) {
    // previous starts at 0, so an event that reports no bytes fails as well, even as the first
    // one.
    EXPECT_GT(e.downloaded, previous);
    EXPECT_EQ(e.total, total);
    previous = e.downloaded;
  }
  EXPECT_EQ(events.back().downloaded, size);
}

// Nothing here creates data: download_archive has to make data/tmp itself. root is declared before
// data because data is initialised from it.
class DownloadArchive : public ::testing::Test {
 protected:
  TempDir root;
  fs::path data = root / "data";
  http::Client client;
  // 3,145,745 bytes; the odd 17 keep the body from ending on a round block boundary.
  const std::string body = random_bytes(3 * 1024 * 1024 + 17);
};

TEST_F(DownloadArchive, WithDeclaredLength) {
  HttpServer server;
  // With a keep-alive count of one the server closes the connection after a single response, so no
  // later request can reuse it.
  server.routes().set_keep_alive_max_count(1);
  // The handler runs on the server's threads and reads body by reference. body is a fixture
  // member, so it outlives the server local to the test.
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(*d.result, data / "tmp" / "Talvor-1.1.zip");
  EXPECT_EQ(read_file(*d.result), body);
  expect_steady_progress(d.events, body.size(), body.size());
  // More than one event shows that the body is reported while it arrives, not once at the end.
  EXPECT_GT(d.events.size(), 1u);
}

TEST_F(DownloadArchive, ChunkedBodyHasNoTotal) {
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked response carries no content-length, which is why the events are expected to have
    // an empty total.
    res.set_chunked_content_provider(
        "application/zip", [&](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          // offset is what has been sent so far. The body goes out as 31 pieces of 100,000 bytes
          // and one of 45,745; the call after that finds offset at the body's size and ends the
          // stream.
          const std::size_t n = std::min<std::size_t>(100'000, body.size() - offset);
          return sink.write(body.data() + offset, n);
        });
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(read_file(*d.result), body);
  expect_steady_progress(d.events, body.size(), std::nullopt);
}

TEST_F(DownloadArchive, ErrorStatusesFailWithTheClientText) {
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such archive", "text/plain");
  });
  server.routes().Get("/broken.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("later", "text/plain");
  });
  server.start();
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"/missing.zip", "HTTP status client error (404 Not Found)"},
      {"/broken.zip", "HTTP status server error (503 Service Unavailable)"},
  };
  // Both cases share one data directory, so the second download starts with the tmp that the first
  // one left.
  for (const auto& c : cases) {
    auto d = download(data, server.url(c.path), client);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().text(),
              "download failed: " + c.text + " for url (" + server.url(c.path) + ")");
    EXPECT_TRUE(d.events.empty());
    // Checked before is_empty, which throws when the path does not exist.
    EXPECT_TRUE(fs::is_directory(data / "tmp"));
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
  }
}

TEST_F(DownloadArchive, ConnectionCutMidBodyDeletesThePartialArchive) {
  // The head promises 3,145,745 bytes but the socket closes after 700,000, so the client can tell
  // the body is incomplete.
  RawServer server([this](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(
        response_head(200, "OK", "content-length: " + std::to_string(body.size()) + "\r\n") +
        body.substr(0, 700'000));
    c.socket().close();
  });
  auto d = download(data, server.url("/a.zip"), client);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(), "download failed: request or response body error for url (" +
                                         server.url("/a.zip") + ")");
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
  std::uint64_t previous = 0;
  // How many events arrive before the cut is left open, even none; those that do must grow and
  // cannot count more than the 700,000 bytes sent.
  for (const auto& e : d.events) {
    EXPECT_GT(e.downloaded, previous);
    EXPECT_LE(e.downloaded, 700'000u);
    previous = e.downloaded;
  }
}

TEST_F(DownloadArchive, UnreachableServer) {
  const test::UnreachableUrl nowhere;
  const std::string url = nowhere.url() + "/a.zip";
  auto d = download(data, url, client);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(),
            "download failed: error sending request for url (" + url + ")");
  // is_empty throws on a missing path, so this also requires tmp to be created although no
  // connection came about.
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
}

TEST_F(DownloadArchive, LeftoversOfAnEarlierRunAreRemovedFirst) {
  // The leftovers include a file with the very name of the new download, and a folder set to mode
  // 0555. An ordinary user cannot delete entries from such a folder, so the cleanup has to restore
  // write permission before it can empty it.
  fs::create_directories(data / "tmp" / "folder" / "deeper");
  test::write_file(data / "tmp" / "Talvor-1.0.zip", "old archive");
  test::write_file(data / "tmp" / "Talvor-1.1.zip", "half of an old download");
  test::write_file(data / "tmp" / "folder" / "deeper" / "file", "x");
  ::chmod((data / "tmp" / "folder").c_str(), 0555);
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(test::list_tree(data / "tmp"), std::vector<std::string>{"Talvor-1.1.zip"});
  EXPECT_EQ(read_file(*d.result), body);
}

TEST_F(DownloadArchive, EmptyBodyGivesAnEmptyArchiveAndNoEvent) {
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/zip");
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(fs::file_size(*d.result), 0u);
  // The empty archive then fails its digest check.
  auto verified = verify_archive_digest(*d.result, test::sha256_hex("game"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "sha256 mismatch: expected " + test::sha256_hex("game") +
                                         ", got " + test::sha256_hex(""));
}

// Where the file system answers more space than it has, the budget lets the
// download run into the disk's own end: that fails as the system says.
std::optional<std::uint64_t> plenty_of_space(const fs::path&) {
  // 1 TiB, far more than the body needs, so the budget has no reason to refuse. The shift is done
  // in 64 bits because a plain int would overflow.
  return std::uint64_t{1} << 40;
}

TEST_F(DownloadArchive, FullDiskDeletesThePartialArchive) {
  // 512 KiB of real space for a body of about 3 MiB, so a write has to fail part of the way
  // through.
  test::SmallDisk disk(root / "disk", 512 * 1024);
  TALVOR_REQUIRE_SMALL_DISK(disk);
  testing::set_free_space_probe(&plenty_of_space);
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  auto d = download(disk.path() / "data", server.url("/a.zip"), client);
  // Set back before the first fatal assertion, which would return from the test and leave the
  // probe in place for the tests that follow.
  testing::set_free_space_probe(nullptr);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(), "io error: No space left on device");
  EXPECT_TRUE(fs::is_empty(disk.path() / "data" / "tmp"));
}

// What a host sends is bounded by the disk: a declared length that does not
// fit the free space less the reserve is refused before anything is written,
// and a body that keeps coming without one stops before it eats into the
// reserve. Either way nothing of it stays, and the space is free again.
TEST_F(DownloadArchive, AnEndlessHostStopsAtTheReserve) {
  // Of 8 MiB the reserve keeps 3, which leaves 5 MiB for the download, against a host ready to
  // send 1 GiB.
  constexpr std::uint64_t kDisk = 8 << 20;
  constexpr std::uint64_t kReserve = 3 << 20;
  constexpr std::uint64_t kEndless = std::uint64_t{1} << 30;
  test::SmallDisk disk(root / "disk", kDisk);
  if (!disk.mounted()) {
    std::cout << "cannot mount a small tmpfs (" << disk.error()
              << "): the free space comes from a test hook instead\n";
  }
  const fs::path small_data = (disk.mounted() ? disk.path() : root.path()) / "data";
  // Made before free_before is measured, so whatever the two folders take is already counted
  // there.
  fs::create_directories(small_data / "tmp");
  if (!disk.mounted()) {
    // The hook plays a disk of kDisk bytes that the download fills.
    testing::set_free_space_probe([](const fs::path& p) -> std::optional<std::uint64_t> {
      std::error_code ec;
      std::uint64_t used = 0;
      for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file(ec)) used += e.file_size(ec);
      // The subtraction is unsigned and would wrap to a huge amount of free space once used passes
      // kDisk, hence the clamp to 0.
      return used < kDisk ? kDisk - used : 0;
    });
  }
  const std::uint64_t free_before = disk.mounted() ? disk.free_bytes() : kDisk;
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no length");
    // The server's handler writes sent and the test reads it, so it is atomic. Both locals are
    // declared before the server so that they are destroyed after it.
    std::atomic<std::uint64_t> sent{0};
    std::promise<void> stopped;
    RawServer server([&](RawConnection& c) -> asio::awaitable<void> {
      co_await c.read_head();
      const std::string length =
          declared ? "content-length: " + std::to_string(kEndless) + "\r\n" : "";
      // write() reports whether the connection still takes data; once it does not, the loop ends.
      // Without a length, the body would end only when the connection closes.
      bool open = co_await c.write(response_head(200, "OK", length + "connection: close\r\n"));
      const std::string piece(64 * 1024, 'x');
      while (open && sent < kEndless) {
        open = co_await c.write(piece);
        if (open) sent += piece.size();
      }
      stopped.set_value();
    });
    auto d = download(small_data, server.url("/a.zip"), client, kReserve);
    ASSERT_FALSE(d.result);
    const std::string text = d.result.error().text();
    if (declared) {
      // Refused on the head alone.
      EXPECT_TRUE(d.events.empty());
      EXPECT_TRUE(text.starts_with("io error: not enough disk space: needs 1.0 GB, ")) << text;
    } else {
      EXPECT_TRUE(text.starts_with("io error: not enough disk space: needs ")) << text;
      ASSERT_FALSE(d.events.empty());
      // Everything up to the reserve, and not a byte into it.
      EXPECT_LE(d.events.back().downloaded, kDisk - kReserve);
      // The lower bound of 2.5 MiB shows that the download really used the space instead of giving
      // up early.
      EXPECT_GT(d.events.back().downloaded, (kDisk - kReserve) / 2);
    }
    EXPECT_TRUE(text.ends_with(" free")) << text;
    EXPECT_TRUE(fs::is_empty(small_data / "tmp"));
    // Waits until the handler has left its loop, so sent no longer changes. The 64 MiB bound
    // leaves room for bytes that sat in socket buffers and were never stored.
    stopped.get_future().wait();
    EXPECT_LT(sent.load(), std::uint64_t{64} << 20);
    if (disk.mounted()) {
      EXPECT_EQ(disk.free_bytes(), free_before);
    }
  }
  testing::set_free_space_probe(nullptr);
}

TEST(DiskSpaceText, SizesAsThePageWritesThem) {
  std::ifstream in(fs::path(TALVOR_TESTDATA_DIR) / "progress_format_cases.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document cases;
  cases.Parse(text.data(), text.size());
  ASSERT_TRUE(cases.IsObject());
  // Each case pairs a byte count with the text expected for it.
  for (const auto& c : cases["sizes"].GetArray()) {
    EXPECT_EQ(format_size(c["bytes"].GetUint64()), c["text"].GetString());
  }
  // 1536 bytes are 1.5 KB and print as 2 KB, since KB carry no decimals. A reserve of 0 drops the
  // clause about what the launcher keeps.
  EXPECT_EQ(not_enough_space(std::uint64_t{3} << 30, 1536, 0),
            "not enough disk space: needs 3.0 GB, 2 KB free");
  // One unit of 1 << 27 is an eighth of a GB, so 712 of them are 89.0 GB and 713 are 89.125,
  // printed as 89.1. The need is below the free space here, and only the reserve clause explains
  // the refusal.
  EXPECT_EQ(not_enough_space(std::uint64_t{712} << 27, std::uint64_t{713} << 27, kDiskReserve),
            "not enough disk space: needs 89.0 GB, 89.1 GB free, of which the launcher keeps "
            "256.0 MB free");
  EXPECT_EQ(not_enough_inodes(6000, 2990, 100),
            "not enough disk space: needs 6000 inodes (one per file or folder), 2990 free, of "
            "which the launcher keeps 100 free");
}

// On a file system that tells no size (ramfs: statvfs reports no blocks and
// no inodes), nothing is refused ahead: only real write errors stop a write.
TEST(DiskSpaceText, AFileSystemWithoutSizesCannotTell) {
  TempDir root;
  const fs::path where = root / "ramfs";
  fs::create_directories(where);
  if (::mount("ramfs", where.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a ramfs (" << std::strerror(errno) << ")";
  }
  // The answers are kept in locals and checked after the unmount, so a failed check cannot leave
  // the ramfs mounted.
  const FreeSpace space = query_free_space(where);
  DiskBudget budget(where, kDiskReserve);
  budget.measure();
  // 1 PiB, and below it 1 << 40 inodes: amounts that a file system with known sizes would hardly
  // have. An empty text from refuse_inodes means no refusal.
  const bool fits = budget.fits_known(std::uint64_t{1} << 50);
  const std::string inodes = budget.refuse_inodes(std::uint64_t{1} << 40);
  ::umount2(where.c_str(), MNT_DETACH);
  EXPECT_FALSE(space.bytes);
  EXPECT_FALSE(space.inodes);
  EXPECT_TRUE(fits);
  EXPECT_EQ(inodes, "");
}

}  // namespace
}  // namespace talvor::install
