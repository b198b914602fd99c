/*
 * Exercises the HTTP client over real Windows sockets and checks which certificate store it picks.
 * In the first test a server thread answers one connection while a coroutine on the shared
 * runtime's workers sends the request, and the test blocks on the future until the body is in. The
 * second test changes SSL_CERT_FILE and reads the trust store after each change.
 */
#include "http/client.h"
#include "http/engine.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <string>
#include <thread>

namespace talvor::http {
namespace {

// One plain HTTP/1.1 server on 127.0.0.1, port chosen by the system, that
// answers every request with `body` and remembers the last request head.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string body) : body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port; port() reads the chosen one back.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Started after listen, so a client can connect even before accept is reached.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string last_head;

 private:
  void serve() {
    asio::error_code ec;
    asio::ip::tcp::socket socket = acceptor_.accept(ec);
    if (ec) return;
    std::string head;
    // Stops at the blank line that ends the head; a GET has no body to wait for.
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    last_head = head;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    asio::write(socket, asio::buffer(answer), ec);
  }

  std::string body_;
  asio::io_context io_;
  // Declared after io_, which it is constructed from.
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

TEST(WindowsHttpClient, FetchesFromALoopbackServerOverWinsock) {
  OneAnswerServer server("{\"version\":\"1.1.0\"}");
  Client client;
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/manifest";
  auto body = asio::co_spawn(
                  runtime::Runtime::global().workers(),
                  [&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
                    // The references captured here stay valid because the test waits in get()
                    // until the coroutine has finished.
                    auto response = co_await client.send(request);
                    if (!response) co_return std::unexpected(response.error());
                    co_return co_await response->text();
                  },
                  asio::use_future)
                  .get();
  ASSERT_TRUE(body.has_value()) << body.error().text() << " " << body.error().cause;
  EXPECT_EQ(*body, "{\"version\":\"1.1.0\"}");
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(server.last_head.rfind("GET /manifest HTTP/1.1\r\n", 0), 0u) << server.last_head;
}

TEST(WindowsTrustStore, TheSystemStoreUnlessSslCertFileNamesABundle) {
  ::_putenv_s("SSL_CERT_FILE", "");
  const TrustStore system = TrustStore::from_environment();
  EXPECT_TRUE(system.file.empty());
  EXPECT_TRUE(system.dir.empty());
  ::_putenv_s("SSL_CERT_FILE", "C:\\certs\\test-ca.pem");
  const TrustStore bundle = TrustStore::from_environment();
  EXPECT_EQ(bundle.file, "C:\\certs\\test-ca.pem");
  EXPECT_TRUE(bundle.dir.empty());
  ::_putenv_s("SSL_CERT_FILE", "");
}

}  // namespace
}  // namespace talvor::http
