#pragma once

// Servers for tests, all on 127.0.0.1 with a port the system picks, each on
// its own thread and stopped (connections closed) when the object goes away.
//
//   HttpServer    cpp-httplib, for ordinary routes (plain or TLS).
//   RawServer     a bare TCP server running a coroutine per connection, for
//                 what no well-behaved server does: silence, stalls, cut
//                 bodies, trickles, hand-made chunked encoding.
//   ForwardProxy  a minimal HTTP forward proxy (CONNECT tunnels and
//                 absolute-form requests) that records what it was asked for.

#include "support/test_ca.h"

#include <httplib.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvor::test {

class HttpServer {
 public:
  HttpServer();                                               // plain HTTP
  explicit HttpServer(const TestCertificates& certificates);  // HTTPS
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register routes here before start().
  httplib::Server& routes() { return *server_; }
  // Binds and starts serving; connections are accepted from here on.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  // Distinct client connections that sent at least one request.
  std::size_t connections() const;
  std::size_t requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<int> client_ports_;
  std::size_t requests_ = 0;
};

// One accepted connection of a RawServer.
class RawConnection {
 public:
  explicit RawConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::ip::tcp::socket& socket() { return socket_; }

  // The request head up to and including its blank line ("" if the peer
  // closed first). Bytes read past it stay in `rest`.
  asio::awaitable<std::string> read_head();
  // Writes everything; returns false once the peer has gone away.
  asio::awaitable<bool> write(std::string_view bytes);
  asio::awaitable<void> pause(std::chrono::milliseconds duration);
  // Returns when the peer closes the connection (reading and dropping
  // whatever it sends meanwhile).
  asio::awaitable<void> until_closed();

  std::string rest;

 private:
  asio::ip::tcp::socket socket_;
};

class RawServer {
 public:
  using Script = std::function<asio::awaitable<void>(RawConnection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  std::size_t connections() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept_loop();

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// "HTTP/1.1 <status> <reason>\r\n" + header_lines + "\r\n", where each
// header line ends in "\r\n". (A plain string rather than a list: GCC 12
// cannot build initializer lists inside coroutines.)
std::string response_head(int status, std::string_view reason, std::string_view header_lines = {});

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // What clients asked for, in order: "CONNECT host:port" or the
  // absolute-form request line's method and target ("GET http://...").
  std::vector<std::string> requests() const;

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket client);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace talvor::test
