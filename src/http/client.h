#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvor::http {

// The client's error. text() names the kind and, when the URL is known,
// appends " for url (<url>)" with the URL's user-info left out.
struct ClientError {
  enum class Kind { Builder, Request, Redirect, Body, Decode, Status, TooLarge };

  Kind kind;
  std::string url;           // empty when not known
  std::uint16_t status = 0;  // Kind::Status only
  // What went wrong underneath, in libcurl's own words or the client's (a
  // timeout, a refused redirect); empty when the kind says it all. For
  // diagnostics only: text() never includes it.
  std::string cause{};

  std::string text() const;
};

struct ClientConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  // Until the response head arrives, and then between body pieces.
  std::chrono::milliseconds read_timeout{30'000};
  long max_redirects = 10;
  std::chrono::seconds idle_connection_lifetime{90};
  std::chrono::seconds keepalive_idle{15};
  std::chrono::seconds keepalive_interval{15};
  int keepalive_probes = 3;
  // Size of one read from the connection, and so the largest body piece.
  std::size_t piece_size = 256 * 1024;
  // Body bytes received but not yet taken by the caller; past this the
  // connection is no longer read until the caller catches up.
  std::size_t buffered_body_limit = 1024 * 1024;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Overall limit from sending the request to the last byte of the body.
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Which redirects are followed (at most ClientConfig::max_redirects in a
  // row, and only to http or https). A request that carries something of the
  // user's narrows them; a refused redirect ends the request with a Redirect
  // error before anything is sent to its target.
  enum class Redirects {
    Any,         // to any origin, also from https to http
    KeepTls,     // to any origin, but never from https to anything else
    SameOrigin,  // only to the scheme, host and port of `url` (so never out of https)
  };
  Redirects redirects = Redirects::Any;
};

class Response {
 public:
  struct State;
  Response() = default;  // empty: no status, no body
  explicit Response(std::shared_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // abandons the rest of the body

  std::uint16_t status() const;
  // The URL that answered, after redirects.
  const std::string& url() const;
  // The declared body length (Content-Length), if any.
  std::optional<std::uint64_t> content_length() const;
  // First header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  // A Status error for 400..599, nothing otherwise.
  std::expected<void, ClientError> error_for_status() const;

  // The whole body, taken as UTF-8 with each invalid sequence replaced by
  // U+FFFD. A body longer than `max_bytes` (declared or as it arrives) is a
  // TooLarge error as soon as that is known; nothing past it is kept.
  asio::awaitable<std::expected<std::string, ClientError>> text(
      std::size_t max_bytes = static_cast<std::size_t>(-1));
  // The next piece of the body as it came off the connection; nullopt once
  // the body has ended. Nothing more is read from the connection until the
  // caller asks for the next piece, so memory stays flat on huge bodies.
  asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_piece();

 private:
  std::shared_ptr<State> state_;
};

// Safe for concurrent use by many tasks; idle connections are shared.
// Awaiting never blocks the calling thread: transfers run on one network
// thread owned by the client, and results resume the awaiting coroutine on
// its own executor.
class Client {
 public:
  // Reads the proxy variables and the trust store location (SSL_CERT_FILE,
  // SSL_CERT_DIR) from the environment now. Throws std::runtime_error
  // ("failed to build the shared http client") if libcurl cannot be set up.
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves once the response head has arrived (redirects followed).
  asio::awaitable<std::expected<Response, ClientError>> send(Request request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `url` without its user-info ("http://user:secret@host/" becomes
// "http://host/"), for any text that shows a URL. Anything that does not look
// like "scheme://authority…" is returned unchanged.
std::string without_user_info(std::string_view url);

// The one process-wide client, built on first use under a one-time guard and
// never destroyed. A failed build throws (an internal fault, see Client).
Client& shared_http_client();

}  // namespace talvor::http
