/*
 * Sends one canned response from a background thread. The constructor listens before it starts the
 * thread, so port() is valid and a client can connect as soon as the object exists. The thread
 * takes a single connection, stores the head, answers and ends.
 */
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <string>
#include <thread>

namespace talvor::testing {

// One plain HTTP/1.1 server on 127.0.0.1, port chosen by the system, that
// answers every request with `body` and remembers the last request head.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string body) : body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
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
    // May read beyond the blank line, so last_head can also hold the beginning of a request body.
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    last_head = head;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    asio::write(socket, asio::buffer(answer), ec);
  }

  std::string body_;
  asio::io_context io_;
  // Declared after io_, which it needs at construction.
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace talvor::testing
