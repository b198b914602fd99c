#include "install/archive.h"
#include "install/current_install.h"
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

#include <atomic>
#include <cstring>
#include <future>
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

struct Download {
  std::expected<fs::path, InstallError> result;
  std::vector<DownloadProgress> events;
};

// Runs download_archive as the update task does: on the runtime's workers.
Download download(const fs::path& data, const std::string& url, std::uint64_t max_size,
                  http::Client& client) {
  Download d{std::unexpected(InstallError::io("not run")), {}};
  auto task = download_archive(
      data, url, "Talvor-1.1.zip", max_size,
      [&d](const DownloadProgress& p) { d.events.push_back(p); }, client,
      runtime::Runtime::global().blocking());
  d.result =
      asio::co_spawn(runtime::Runtime::global().workers(), std::move(task), asio::use_future).get();
  return d;
}

// downloaded only grows, by one piece per event, and ends at `size`.
void expect_steady_progress(const std::vector<DownloadProgress>& events, std::uint64_t size,
                            std::optional<std::uint64_t> total) {
  ASSERT_FALSE(events.empty());
  std::uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_GT(e.downloaded, previous);
    EXPECT_EQ(e.total, total);
    previous = e.downloaded;
  }
  EXPECT_EQ(events.back().downloaded, size);
}

class DownloadArchive : public ::testing::Test {
 protected:
  TempDir root;
  fs::path data = root / "data";
  http::Client client;
  const std::string body = random_bytes(3 * 1024 * 1024 + 17);
};

TEST_F(DownloadArchive, WithDeclaredLength) {
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), body.size(), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(*d.result, data / "tmp" / "Talvor-1.1.zip");
  EXPECT_EQ(read_file(*d.result), body);
  expect_steady_progress(d.events, body.size(), body.size());
  EXPECT_GT(d.events.size(), 1u);
}

TEST_F(DownloadArchive, ChunkedBodyHasNoTotal) {
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/zip", [&](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(100'000, body.size() - offset);
          return sink.write(body.data() + offset, n);
        });
  });
  server.start();
  auto d = download(data, server.url("/a.zip"), body.size(), client);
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
  for (const auto& c : cases) {
    auto d = download(data, server.url(c.path), body.size(), client);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().text(),
              "download failed: " + c.text + " for url (" + server.url(c.path) + ")");
    EXPECT_TRUE(d.events.empty());
    EXPECT_TRUE(fs::is_directory(data / "tmp"));
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
  }
}

TEST_F(DownloadArchive, ConnectionCutMidBodyDeletesThePartialArchive) {
  RawServer server([this](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(
        response_head(200, "OK", "content-length: " + std::to_string(body.size()) + "\r\n") +
        body.substr(0, 700'000));
    c.socket().close();
  });
  auto d = download(data, server.url("/a.zip"), body.size(), client);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(), "download failed: request or response body error for url (" +
                                         server.url("/a.zip") + ")");
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
  std::uint64_t previous = 0;
  for (const auto& e : d.events) {
    EXPECT_GT(e.downloaded, previous);
    EXPECT_LE(e.downloaded, 700'000u);
    previous = e.downloaded;
  }
}

TEST_F(DownloadArchive, UnreachableServer) {
  const test::UnreachableUrl nowhere;
  const std::string url = nowhere.url() + "/a.zip";
  auto d = download(data, url, body.size(), client);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(),
            "download failed: error sending request for url (" + url + ")");
  EXPECT_TRUE(fs::is_empty(data / "tmp"));
}

TEST_F(DownloadArchive, LeftoversOfAnEarlierRunAreRemovedFirst) {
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
  auto d = download(data, server.url("/a.zip"), body.size(), client);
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
  auto d = download(data, server.url("/a.zip"), body.size(), client);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(fs::file_size(*d.result), 0u);
  // The empty archive then fails its digest check.
  auto verified = verify_archive_digest(*d.result, test::sha256_hex("game"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "sha256 mismatch: expected " + test::sha256_hex("game") +
                                         ", got " + test::sha256_hex(""));
}

TEST_F(DownloadArchive, FullDiskDeletesThePartialArchive) {
  test::SmallDisk disk(root / "disk", 512 * 1024);
  TALVOR_REQUIRE_SMALL_DISK(disk);
  HttpServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/zip");
  });
  server.start();
  auto d = download(disk.path() / "data", server.url("/a.zip"), body.size(), client);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().text(), "io error: No space left on device");
  EXPECT_TRUE(fs::is_empty(disk.path() / "data" / "tmp"));
}

// The host is not trusted: a body longer than the grant is cut off as soon
// as that is known, whether its length was announced or not, and nothing of
// it stays on disk. (A body of exactly the granted size is fine: the tests
// above grant the body's own size.)
TEST_F(DownloadArchive, ABodyLongerThanTheGrantIsCutOffEarly) {
  constexpr std::uint64_t kGranted = 500;
  constexpr std::uint64_t kEndless = std::uint64_t{1} << 30;
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "declared length" : "no length");
    std::atomic<std::uint64_t> sent{0};
    std::promise<void> stopped;
    RawServer server([&](RawConnection& c) -> asio::awaitable<void> {
      co_await c.read_head();
      const std::string length =
          declared ? "content-length: " + std::to_string(kEndless) + "\r\n" : "";
      bool open = co_await c.write(response_head(200, "OK", length + "connection: close\r\n"));
      const std::string piece(64 * 1024, 'x');
      while (open && sent < kEndless) {
        open = co_await c.write(piece);
        if (open) sent += piece.size();
      }
      stopped.set_value();
    });
    auto d = download(data, server.url("/a.zip"), kGranted, client);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().text(),
              "download failed: body exceeds the granted size of 500 bytes for url (" +
                  server.url("/a.zip") + ")");
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
    for (const auto& e : d.events) EXPECT_LE(e.downloaded, kGranted);
    // What the server got onto the wire before the connection went away:
    // the buffers on both sides, nowhere near the end of the body.
    stopped.get_future().wait();
    EXPECT_LT(sent.load(), std::uint64_t{64} << 20);
  }
}

}  // namespace
}  // namespace talvor::install
