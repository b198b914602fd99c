// The Engine of engine.h on libcurl's multi interface: every transfer runs
// on the client's own network thread.

#include "http/engine.h"
#include "http/response_head.h"
#include "http/transfer_failure.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace talvor::http {

namespace {

constexpr const char* kBuildFailure = "failed to build the shared http client";
constexpr const char* kShutDown = "the client was shut down";

}  // namespace

Engine::Engine(ClientConfig config)
    : config_(config),
      proxies_(ProxySettings::from_environment()),
      trust_(TrustStore::from_environment()) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) throw std::runtime_error(kBuildFailure);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error(kBuildFailure);
  // Idle connections are not capped per host; curl's cache would
  // otherwise shrink to four per transfer in flight.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 4096L);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    curl_multi_cleanup(multi_);
    throw std::runtime_error(kBuildFailure);
  }
}

Engine::~Engine() {
  stop();
  curl_multi_cleanup(multi_);
}

void Engine::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
}

void Engine::submit(Command command) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    if (command.kind == Command::Start && command.transfer) {
      fail_unstarted(*command.transfer, kShutDown);
    }
    return;
  }
  commands_.push_back(std::move(command));
  lock.unlock();
  curl_multi_wakeup(multi_);
}

void Engine::deliver_head(Transfer& transfer) {
  transfer.head_delivered = true;
  long code = transfer.head_status;
  if (code == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
  const std::optional<std::uint64_t> length = declared_body_length(transfer.head_lines);
  std::string url = current_url(transfer);
  transfer.read_deadline = Clock::now() + transfer.engine->config_.read_timeout;

  auto& state = *transfer.state;
  std::unique_lock lock(state.mu);
  state.head_ready = true;
  state.status = static_cast<std::uint16_t>(code);
  state.headers = std::move(transfer.head_lines);
  state.content_length = length;
  state.url = std::move(url);
  state.notify(lock);
}

size_t Engine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.head_delivered) return length;  // trailers
  HeadLine line = parse_head_line(std::string_view(data, length));
  switch (line.kind) {
    case HeadLine::Kind::Status:
      transfer.head_lines.clear();
      transfer.head_has_location = false;
      transfer.head_status = line.status;
      return length;
    case HeadLine::Kind::End:
      // After an interim answer, or a redirect that libcurl is about to
      // follow, the real head is still to come.
      if (is_final_head(transfer.head_status, transfer.head_has_location)) deliver_head(transfer);
      return length;
    case HeadLine::Kind::Other:
      return length;
    case HeadLine::Kind::Field:
      break;
  }
  if (iequals(line.name, "location")) {
    transfer.head_has_location = true;
    if (transfer.head_status >= 300 && transfer.head_status < 400) {
      transfer.redirect_refused = refusal(transfer, line.value);
      if (transfer.redirect_refused != nullptr) return 0;  // ends the transfer here
    }
  }
  transfer.head_lines.emplace_back(std::move(line.name), std::move(line.value));
  return length;
}

size_t Engine::on_write(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.head_delivered) deliver_head(transfer);
  const ClientConfig& config = transfer.engine->config_;

  auto& state = *transfer.state;
  std::unique_lock lock(state.mu);
  if (!state.unbounded && state.buffered >= state.buffered_limit) {
    // libcurl keeps this data and stops reading the socket until resumed;
    // the consumer, not the server, is slow, so no read timer runs.
    state.paused = true;
    transfer.read_deadline.reset();
    return CURL_WRITEFUNC_PAUSE;
  }
  // Gather libcurl's small slices into pieces of the configured size so a
  // consumer's work per piece stays worth its while.
  if (!state.pieces.empty() && state.pieces.back().size() + length <= config.piece_size) {
    state.pieces.back().append(data, length);
  } else {
    // Room for the whole piece at once: growing it slice by slice would copy
    // each byte again on every doubling.
    std::string piece;
    piece.reserve(std::max(config.piece_size, length));
    piece.append(data, length);
    state.pieces.push_back(std::move(piece));
  }
  state.buffered += length;
  transfer.read_deadline = Clock::now() + config.read_timeout;
  transfer.unannounced = true;
  return length;
}

void Engine::run() {
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) handle(command);
    int running = 0;
    curl_multi_perform(multi_, &running);
    announce();
    drain_messages();
    expire_deadlines();
    curl_multi_poll(multi_, nullptr, 0, wait_ms(), nullptr);
  }

  // The client is going away: whoever still waits learns it now.
  std::vector<Command> leftover;
  {
    std::lock_guard lock(mu_);
    leftover.swap(commands_);
  }
  for (auto& command : leftover) {
    if (command.kind == Command::Start && command.transfer) {
      fail_unstarted(*command.transfer, kShutDown);
    }
  }
  while (!active_.empty()) {
    auto& transfer = *active_.begin()->second;
    fail(transfer, transfer.head_delivered ? ClientError::Kind::Body : ClientError::Kind::Request,
         kShutDown);
  }
}

void Engine::handle(Command& command) {
  switch (command.kind) {
    case Command::Start: {
      auto& transfer = *command.transfer;
      const auto now = Clock::now();
      if (transfer.overall_limit) transfer.overall_deadline = now + *transfer.overall_limit;
      transfer.read_deadline = now + config_.read_timeout;
      if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
        fail_unstarted(transfer, "the transfer could not be added to the connection pool");
        return;
      }
      State* key = transfer.state.get();
      active_.emplace(key, std::move(command.transfer));
      return;
    }
    case Command::Resume: {
      const auto it = active_.find(command.state.get());
      if (it == active_.end()) return;
      auto& transfer = *it->second;
      {
        std::lock_guard lock(transfer.state->mu);
        transfer.state->paused = false;
        transfer.state->resume_asked = false;
      }
      transfer.read_deadline = Clock::now() + config_.read_timeout;
      // May hand the held-back data to on_write right here, which may pause
      // again.
      curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
      return;
    }
    case Command::Cancel: {
      const auto it = active_.find(command.state.get());
      if (it == active_.end()) return;
      remove(*it->second);
      return;
    }
  }
}

void Engine::announce() {
  for (auto& [key, transfer] : active_) {
    if (!std::exchange(transfer->unannounced, false)) continue;
    std::unique_lock lock(transfer->state->mu);
    transfer->state->notify(lock);
  }
}

void Engine::drain_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    if (transfer != nullptr) finish(*transfer, message->data.result);
  }
}

void Engine::expire_deadlines() {
  const auto now = Clock::now();
  std::vector<std::pair<Transfer*, std::string>> expired;
  for (auto& [key, transfer] : active_) {
    if (transfer->overall_deadline && now >= *transfer->overall_deadline) {
      expired.emplace_back(transfer.get(), "no complete answer within the time limit of " +
                                               std::to_string(transfer->overall_limit->count()) +
                                               " ms");
    } else if (transfer->read_deadline && now >= *transfer->read_deadline) {
      expired.emplace_back(transfer.get(),
                           std::string(transfer->head_delivered ? "no body data" : "no answer") +
                               " within the read timeout of " +
                               std::to_string(config_.read_timeout.count()) + " ms");
    }
  }
  for (auto& [transfer, cause] : expired) {
    fail(*transfer, transfer->head_delivered ? ClientError::Kind::Body : ClientError::Kind::Request,
         std::move(cause));
  }
}

int Engine::wait_ms() {
  long curl_wait = -1;
  curl_multi_timeout(multi_, &curl_wait);
  auto wait = std::chrono::milliseconds(curl_wait < 0 ? 1000 : std::min(curl_wait, 1000L));
  const auto now = Clock::now();
  for (auto& [key, transfer] : active_) {
    for (const auto& deadline : {transfer->overall_deadline, transfer->read_deadline}) {
      if (!deadline) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
  }
  return static_cast<int>(wait.count());
}

void Engine::finish(Transfer& transfer, CURLcode result) {
  if (result != CURLE_OK) {
    FailedTransfer failed{.result = result,
                          .redirect_refused = transfer.redirect_refused,
                          .head_delivered = transfer.head_delivered,
                          .error_buffer = transfer.error_buffer};
    curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &failed.redirects_followed);
    fail(transfer, failure_kind(failed), failure_cause(failed));
    return;
  }
  if (!transfer.head_delivered) deliver_head(transfer);
  auto state = transfer.state;
  remove(transfer);
  std::unique_lock lock(state->mu);
  state->body_done = true;
  state->notify(lock);
}

void Engine::fail(Transfer& transfer, ClientError::Kind kind, std::string cause) {
  ClientError error{kind, current_url(transfer)};
  error.cause = std::move(cause);
  auto state = transfer.state;
  remove(transfer);
  std::unique_lock lock(state->mu);
  state->error = std::move(error);
  state->notify(lock);
}

void Engine::remove(Transfer& transfer) {
  curl_multi_remove_handle(multi_, transfer.easy);
  auto state = transfer.state;
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
  }
  active_.erase(state.get());  // destroys the transfer
}

void Engine::fail_unstarted(Transfer& transfer, std::string cause) {
  auto& state = *transfer.state;
  std::unique_lock lock(state.mu);
  state.finished = true;
  state.error = ClientError{ClientError::Kind::Request, current_url(transfer)};
  state.error->cause = std::move(cause);
  state.notify(lock);
}

}  // namespace talvor::http
