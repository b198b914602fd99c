#pragma once

#include "http/client.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace talvor::http::testing {

// Runs a coroutine to its end on a private io_context in the calling thread.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

inline Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Sends and reads the whole body as text; the error text on any failure.
inline asio::awaitable<std::expected<std::pair<std::uint16_t, std::string>, std::string>>
fetch_text(Client& client, Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().text());
  auto body = co_await response->text();
  if (!body) co_return std::unexpected(body.error().text());
  co_return std::pair{response->status(), std::move(*body)};
}

}  // namespace talvor::http::testing
