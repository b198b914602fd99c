/*
 * Loopback servers for tests. The HTTP server wraps cpp-httplib and opens its port only in
 * start(), once the routes are in place; the raw server and the proxy listen as soon as they are
 * constructed and run their coroutines on one background thread. An accepted socket becomes a
 * RawConnection, whose read_head() leaves surplus bytes in `rest` for the script or the proxy to
 * pick up. The test's thread reads counters and request lists while serving goes on, so these sit
 * behind a mutex or an atomic.
 */
#include "support/http_servers.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <stdexcept>

namespace talvor::test {

// --- HttpServer -------------------------------------------------------------

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(const TestCertificates& certificates)
    : server_(std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(),
                                                   certificates.key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) ADD_FAILURE() << "the TLS test server refused its certificate";
}

HttpServer::~HttpServer() {
  server_->stop();
  // Not joinable when start() was never called or threw on a failed bind.
  if (thread_.joinable()) thread_.join();
}

void HttpServer::start() {
  // Keep-alive requests share a remote port, so the set counts connections: three requests from
  // port 50000 give 1 connection and 3 requests. The lock is needed because the logger runs on the
  // server's threads.
  server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(mu_);
    client_ports_.insert(request.remote_port);
    ++requests_;
  });
  // Bound here rather than on the thread, so port() and url() are valid once start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind to 127.0.0.1");
  // The socket listens from here on; connections queue until the thread runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mu_);
  return client_ports_.size();
}

std::size_t HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// --- RawConnection ------------------------------------------------------------

asio::awaitable<std::string> RawConnection::read_head() {
  // Starts from the bytes an earlier call read too many, so a second head that has already arrived
  // is found without another read.
  std::string buffer = std::move(rest);
  rest.clear();
  asio::error_code ec;
  // Counts up to and including the blank line, though a read may bring more: "GET /
  // HTTP/1.1\r\n\r\nabc" gives 18 and leaves "abc" in `rest`.
  const std::size_t end =
      co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string();
  rest = buffer.substr(end);
  buffer.resize(end);
  co_return buffer;
}

// The view is not copied, so its bytes must stay alive until the await completes.
asio::awaitable<bool> RawConnection::write(std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> RawConnection::pause(std::chrono::milliseconds duration) {
  // Suspends this coroutine only; others on the same io_context keep running.
  asio::steady_timer timer(socket_.get_executor(), duration);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> RawConnection::until_closed() {
  std::array<char, 4096> scratch;
  for (;;) {
    asio::error_code ec;
    // A close shows up only as the error of a read, hence the reading.
    co_await socket_.async_read_some(asio::buffer(scratch),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// --- RawServer ------------------------------------------------------------------

RawServer::RawServer(Script script)
    : script_(std::move(script)),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

RawServer::~RawServer() {
  // Coroutines still suspended here are destroyed with io_. script_ is declared before io_ and so
  // outlives them.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

asio::awaitable<void> RawServer::accept_loop() {
  for (;;) {
    asio::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++accepted_;
    // Each connection gets its own coroutine, so a script that stalls does not hold up accepting.
    // The socket closes when the script returns, as `connection` goes away.
    asio::co_spawn(
        io_,
        [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          RawConnection connection(std::move(socket));
          co_await script_(connection);
        },
        asio::detached);
  }
}

std::string response_head(int status, std::string_view reason, std::string_view header_lines) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(header_lines) + "\r\n";
}

// --- ForwardProxy -----------------------------------------------------------------

ForwardProxy::ForwardProxy()
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ForwardProxy::~ForwardProxy() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ForwardProxy::requests() const {
  // Returns a copy, which the caller can walk while the proxy records more.
  std::lock_guard lock(mu_);
  return requests_;
}

asio::awaitable<void> ForwardProxy::accept_loop() {
  for (;;) {
    asio::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

namespace {

// Copies one direction until it ends, then passes the end on.
asio::awaitable<void> pump(std::shared_ptr<asio::ip::tcp::socket> from,
                           std::shared_ptr<asio::ip::tcp::socket> to) {
  // Both pumps of a tunnel share ownership of the two sockets, so neither socket closes before
  // both directions have ended.
  std::array<char, 16384> buffer;
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await from->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ignored;
  // Closes the sending side only; the opposite direction can still deliver its remaining bytes.
  to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> ForwardProxy::serve(asio::ip::tcp::socket client_socket) {
  RawConnection client(std::move(client_socket));
  const std::string head = co_await client.read_head();
  if (head.empty()) co_return;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  const std::string method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
  {
    // Recorded before connecting, so targets that end in a 502 are listed too.
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + target);
  }

  std::string authority, forwarded;
  if (method == "CONNECT") {
    authority = target;
  } else {
    // Absolute form: http://host:port/path -> origin form for the server.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string::npos) co_return;
    const auto path_start = target.find('/', scheme_end + 3);
    authority = target.substr(scheme_end + 3, path_start - scheme_end - 3);
    const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
    // Only the request line changes; headers and body bytes already read follow as they came.
    // Later requests on this connection are relayed without rewriting.
    forwarded =
        method + " " + path + line.substr(second_space) + head.substr(line_end) + client.rest;
  }
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  auto upstream = std::make_shared<asio::ip::tcp::socket>(io_);
  asio::ip::tcp::resolver resolver(io_);
  asio::error_code ec;
  auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  // A failed lookup skips the connect and shares its 502 reply.
  if (!ec) {
    co_await asio::async_connect(*upstream, endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    co_await client.write(response_head(502, "Bad Gateway", "content-length: 0\r\n"));
    co_return;
  }
  if (method == "CONNECT") {
    if (!co_await client.write("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
    // Bytes the client sent right behind its CONNECT head already belong to the tunnel.
    if (!client.rest.empty()) forwarded = client.rest;
  }
  if (!forwarded.empty()) {
    co_await asio::async_write(*upstream, asio::buffer(forwarded),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // `client` no longer owns a socket after this move and must not be used for I/O.
  auto downstream = std::make_shared<asio::ip::tcp::socket>(std::move(client.socket()));
  asio::co_spawn(io_, pump(upstream, downstream), asio::detached);
  co_await pump(downstream, upstream);
}

}  // namespace talvor::test
