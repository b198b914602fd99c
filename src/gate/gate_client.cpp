#include "gate/gate_client.h"

namespace talvor::gate {
namespace {

// The base with every trailing slash removed, then the endpoint appended;
// nothing else of the base is touched.
std::string endpoint(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  return base;
}

// One exchange: the status and the whole body as text, or the network
// failure. A body that cannot be read is a network failure whatever the
// status said.
struct Answer {
  std::uint16_t status;
  std::string body;
};

// Gate answers are a few kilobytes; a body past this is no answer, and is
// not kept in memory to find that out.
constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

asio::awaitable<std::expected<Answer, GateError>> exchange(http::Client& client,
                                                           http::Request request) {
  request.timeout = GATE_REQUEST_LIMIT;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return std::unexpected(GateError::network(response.error().text(), response.error().cause));
  }
  const std::uint16_t status = response->status();
  auto body = co_await response->text(kAnswerLimit);
  if (!body) co_return std::unexpected(GateError::network(body.error().text(), body.error().cause));
  co_return Answer{status, std::move(*body)};
}

}  // namespace

asio::awaitable<std::expected<Manifest, GateError>> fetch_manifest(std::string base,
                                                                   http::Client& client) {
  http::Request request;
  request.method = "GET";
  request.url = endpoint(std::move(base), "/manifest");
  // Carries nothing of the player's, so it may follow a gate that moved or
  // sits behind another host; only never out of TLS, since the answer
  // decides what the player is offered.
  request.redirects = http::Request::Redirects::KeepTls;
  auto answer = co_await exchange(client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return std::unexpected(GateError::http_status(answer->status));
  co_return parse_manifest(answer->body);
}

asio::awaitable<std::expected<DownloadGrant, GateError>> request_download(std::string base,
                                                                          std::string key,
                                                                          std::string platform,
                                                                          http::Client& client) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint(std::move(base), "/download");
  request.headers.emplace_back("content-type", "application/json");
  request.body = download_request_body(key, platform);
  // Carries the invite key, which a 307 or 308 would send again: no redirect
  // may take it to another origin.
  request.redirects = http::Request::Redirects::SameOrigin;
  auto answer = co_await exchange(client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 403) co_return std::unexpected(GateError::invite_key_rejected());
  if (answer->status != 200) co_return std::unexpected(GateError::http_status(answer->status));
  co_return parse_download_grant(answer->body);
}

}  // namespace talvor::gate
