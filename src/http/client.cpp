#include "http/engine.h"
#include "text/utf8.h"

namespace talvor::http {

namespace {

// Suspends the calling coroutine until `ready()` holds (checked under the
// state's lock), without blocking its thread. Wake-ups may be stale (the
// network thread announces data after its read, by which time the consumer
// may already have taken it), so the condition is checked again after each.
template <class Ready>
asio::awaitable<void> wait_until(State& state, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(state.mu);
      if (ready()) co_return;
    }
    co_await state.changed.wait();
  }
}

}  // namespace

// --- Response -------------------------------------------------------------

Response::Response(std::shared_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Response::~Response() {
  if (!state_) return;
  bool finished = false;
  {
    std::lock_guard lock(state_->mu);
    finished = state_->finished;
  }
  if (!finished) {
    if (auto engine = state_->engine.lock()) engine->cancel(state_);
  }
}

std::uint16_t Response::status() const {
  return state_ ? state_->status : 0;
}

const std::string& Response::url() const {
  static const std::string none;
  return state_ ? state_->url : none;
}

std::optional<std::uint64_t> Response::content_length() const {
  return state_ ? state_->content_length : std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
  if (!state_) return std::nullopt;
  for (const auto& [key, value] : state_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<void, ClientError> Response::error_for_status() const {
  const auto code = status();
  if (code >= 400 && code <= 599) {
    return std::unexpected(ClientError{ClientError::Kind::Status, url(), code});
  }
  return {};
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> Response::next_piece() {
  if (!state_) co_return std::unexpected(ClientError{ClientError::Kind::Body, {}});
  auto& state = *state_;
  co_await wait_until(state, [&state] {
    return !state.pieces.empty() || state.body_done || state.error.has_value();
  });
  std::unique_lock lock(state.mu);
  if (!state.pieces.empty()) {
    std::string piece = std::move(state.pieces.front());
    state.pieces.pop_front();
    state.buffered -= piece.size();
    const bool resume = state.paused && !state.resume_asked &&
                        (state.unbounded || state.buffered < state.buffered_limit);
    if (resume) state.resume_asked = true;
    lock.unlock();
    if (resume) {
      if (auto engine = state.engine.lock()) engine->resume(state_);
    }
    co_return std::optional<std::string>(std::move(piece));
  }
  if (state.error) co_return std::unexpected(*state.error);
  co_return std::optional<std::string>();
}

asio::awaitable<std::expected<std::string, ClientError>> Response::text(std::size_t max_bytes) {
  if (!state_) co_return std::unexpected(ClientError{ClientError::Kind::Body, {}});
  const bool bounded = max_bytes != static_cast<std::size_t>(-1);
  const ClientError too_large{ClientError::Kind::TooLarge, url()};
  if (bounded && content_length() && *content_length() > max_bytes) {
    co_return std::unexpected(too_large);
  }
  // A bounded read keeps the usual hold-back, so that no more than the limit
  // and one buffer's worth is ever in memory.
  if (!bounded) {
    std::unique_lock lock(state_->mu);
    state_->unbounded = true;
    const bool resume = state_->paused && !state_->resume_asked;
    if (resume) state_->resume_asked = true;
    lock.unlock();
    if (resume) {
      if (auto engine = state_->engine.lock()) engine->resume(state_);
    }
  }
  std::string bytes;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    if ((*piece)->size() > max_bytes - bytes.size()) co_return std::unexpected(too_large);
    bytes += **piece;
  }
  co_return text::lossy_utf8(bytes);
}

// --- Client ---------------------------------------------------------------

struct Client::Impl {
  std::shared_ptr<Engine> engine;
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::make_shared<Engine>(config);
}

Client::~Client() {
  impl_->engine->stop();
}

asio::awaitable<std::expected<Response, ClientError>> Client::send(Request request) {
  auto state = std::make_shared<State>();
  state->engine = impl_->engine;
  state->buffered_limit = impl_->engine->config().buffered_body_limit;
  auto transfer = impl_->engine->prepare(std::move(request), state);
  if (!transfer) co_return std::unexpected(transfer.error());

  // If this coroutine is abandoned before the head arrives, nobody will ever
  // read the body: end the transfer instead of leaving it parked.
  struct CancelUnlessTaken {
    std::shared_ptr<State> state;
    ~CancelUnlessTaken() {
      if (!state) return;
      Response abandoned(std::move(state));
    }
  } guard{state};

  impl_->engine->start(std::move(*transfer));
  co_await wait_until(*state, [&state] { return state->head_ready || state->error.has_value(); });
  {
    std::lock_guard lock(state->mu);
    if (!state->head_ready) {
      guard.state.reset();
      co_return std::unexpected(*state->error);
    }
  }
  guard.state.reset();
  co_return Response(std::move(state));
}

Client& shared_http_client() {
  // Never destroyed: transfers may still be running when the process exits.
  static Client* const client = new Client();
  return *client;
}

}  // namespace talvor::http
