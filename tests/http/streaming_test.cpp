#include "http/client.h"

#include "http/helpers.h"
#include "support/http_servers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <future>
#include <optional>
#include <thread>

namespace talvor::http {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawConnection;
using test::RawServer;
using test::response_head;
using testing::fetch_text;
using testing::get;
using testing::run;

// What a server that writes as fast as the client lets it observed.
struct Flow {
  // Bytes written when the client stopped taking more for a while; none if
  // the server could always write on.
  std::promise<std::optional<std::uint64_t>> held_back;
  bool reported = false;
};

// Sends `size` bytes of body, each byte its offset modulo 251, as fast as the
// socket accepts them, with a small send buffer so that the kernel holds
// little on our side.
RawServer fast_body_server(std::uint64_t size, Flow& flow) {
  return RawServer([size, &flow](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    const int small = 64 * 1024;
    setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    co_await c.write(response_head(200, "OK", "content-length: " + std::to_string(size) + "\r\n"));
    c.socket().non_blocking(true);
    std::array<char, 65536> chunk;
    asio::steady_timer timer(c.socket().get_executor());
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((sent + i) % 251);
      asio::error_code ec;
      std::size_t written = c.socket().write_some(asio::buffer(chunk.data(), n), ec);
      if (ec == asio::error::would_block) {
        // Wait for room; if none comes for a while, the client is holding
        // the connection back.
        timer.expires_after(300ms);
        bool room = false;
        c.socket().async_wait(asio::ip::tcp::socket::wait_write, [&](asio::error_code e) {
          room = !e;
          timer.cancel();
        });
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!room) {
          if (!flow.reported) {
            flow.reported = true;
            flow.held_back.set_value(sent);
          }
          // Wait for room without a limit now.
          co_await c.socket().async_wait(asio::ip::tcp::socket::wait_write,
                                         asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        continue;
      }
      if (ec) co_return;
      sent += written;
    }
    if (!flow.reported) {
      flow.reported = true;
      flow.held_back.set_value(std::nullopt);
    }
    co_await c.until_closed();
  });
}

TEST(HttpStreaming, ASlowReaderHoldsTheServerBackInsteadOfBufferingTheBody) {
  constexpr std::uint64_t kSize = 128ull << 20;
  Flow flow;
  auto server = fast_body_server(kSize, flow);
  auto held_back = flow.held_back.get_future();
  Client client;

  auto response = run(client.send(get(server.url("/big"))));
  ASSERT_TRUE(response) << response.error().text();
  auto first = run(response->next_piece());
  ASSERT_TRUE(first && *first);

  // The reader now stops. A guard against a hang, not a pause: without
  // back-pressure the server finishes in well under a second.
  ASSERT_EQ(held_back.wait_for(60s), std::future_status::ready);
  const auto sent = held_back.get();
  ASSERT_TRUE(sent.has_value()) << "the client took the whole body without being asked";
  // Socket buffers on both sides plus the client's bounded queue.
  EXPECT_LT(*sent, 32ull << 20);
  RecordProperty("held_back_at_bytes", std::to_string(*sent));

  // Reading on gets every byte, in order.
  std::uint64_t offset = (*first)->size();
  bool intact = true;
  for (std::size_t i = 0; i < (*first)->size(); ++i) {
    intact = intact && (**first)[i] == static_cast<char>(i % 251);
  }
  for (;;) {
    auto piece = run(response->next_piece());
    ASSERT_TRUE(piece) << piece.error().text();
    if (!*piece) break;
    for (std::size_t i = 0; i < (*piece)->size(); i += 4093) {
      intact = intact && (**piece)[i] == static_cast<char>((offset + i) % 251);
    }
    offset += (*piece)->size();
  }
  EXPECT_EQ(offset, kSize);
  EXPECT_TRUE(intact);
}

// A reader that keeps up with the network thread: it often empties the
// queue while a read is still being handed over, and must then wait for more
// rather than take the pause for the end of the body.
TEST(HttpStreaming, EveryByteArrivesWhileTheReaderKeepsUp) {
  constexpr std::size_t kBlock = 1u << 20;
  constexpr std::size_t kSize = 64 * kBlock;
  auto block = std::make_shared<std::string>(kBlock + 251, '\0');
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<char>(i % 251);
  RawServer server([block](RawConnection& c) -> asio::awaitable<void> {
    for (;;) {
      if ((co_await c.read_head()).empty()) co_return;
      co_await c.write(
          response_head(200, "OK", "content-length: " + std::to_string(kSize) + "\r\n"));
      for (std::size_t offset = 0; offset < kSize; offset += kBlock) {
        if (!co_await c.write(std::string_view(*block).substr(offset % 251, kBlock))) co_return;
      }
    }
  });
  Client client;
  asio::thread_pool workers(1);
  for (int round = 0; round < 3; ++round) {
    // The function itself goes to co_spawn, which keeps it alive for as long
    // as the coroutine runs.
    auto result = asio::co_spawn(
        workers,
        [&]() -> asio::awaitable<std::string> {
          auto response = co_await client.send(get(server.url("/pattern")));
          if (!response) co_return response.error().text();
          std::uint64_t offset = 0;
          for (;;) {
            auto piece = co_await response->next_piece();
            if (!piece) co_return piece.error().text();
            if (!*piece) break;
            const std::string& data = **piece;
            if (data.front() != static_cast<char>(offset % 251) ||
                data.back() != static_cast<char>((offset + data.size() - 1) % 251)) {
              co_return "corrupt near offset " + std::to_string(offset);
            }
            offset += data.size();
          }
          co_return "read " + std::to_string(offset);
        },
        asio::use_future);
    EXPECT_EQ(result.get(), "read " + std::to_string(kSize)) << "round " << round;
  }
  workers.join();
}

TEST(HttpStreaming, DroppingAResponseMidBodyClosesItsConnection) {
  std::promise<void> peer_gone;
  RawServer endless([&](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(response_head(200, "OK", "transfer-encoding: chunked\r\n"));
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
    while (co_await c.write(chunk)) {
    }
    peer_gone.set_value();
  });
  HttpServer other;
  other.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("still fine", "text/plain");
  });
  other.start();
  Client client;
  {
    auto response = run(client.send(get(endless.url("/"))));
    ASSERT_TRUE(response);
    auto piece = run(response->next_piece());
    ASSERT_TRUE(piece && *piece);
  }
  ASSERT_EQ(peer_gone.get_future().wait_for(60s), std::future_status::ready);
  auto after = run(fetch_text(client, get(other.url("/"))));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->second, "still fine");
}

TEST(HttpStreaming, ManyTasksShareOneClientAtOnce) {
  HttpServer server;
  server.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("n" + req.matches[1].str(), "text/plain");
  });
  server.start();
  Client client;
  asio::thread_pool workers(2);
  std::vector<std::future<std::expected<std::pair<std::uint16_t, std::string>, std::string>>> all;
  // The test server serves eight connections at a time.
  for (int i = 0; i < 8; ++i) {
    all.push_back(asio::co_spawn(
        workers, fetch_text(client, get(server.url("/n/" + std::to_string(i)))), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    auto result = all[i].get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->second, "n" + std::to_string(i));
  }
  workers.join();
}

TEST(HttpStreaming, AWaitingRequestLearnsWhenItsClientGoesAway) {
  std::promise<void> asked;
  RawServer silent([&](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    asked.set_value();
    co_await c.until_closed();
  });
  auto client = std::make_unique<Client>();
  asio::thread_pool workers(1);
  auto result =
      asio::co_spawn(workers, fetch_text(*client, get(silent.url("/"))), asio::use_future);
  asked.get_future().wait();
  client.reset();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "error sending request for url (" + silent.url("/") + ")");
  workers.join();
}

TEST(HttpStreaming, TheSharedClientIsBuiltOnceForConcurrentFirstUsers) {
  std::vector<Client*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &shared_http_client(); });
  }
  for (auto& thread : threads) thread.join();
  for (Client* client : seen) EXPECT_EQ(client, seen.front());
}

}  // namespace
}  // namespace talvor::http
