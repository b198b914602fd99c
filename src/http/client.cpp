#include "http/client.h"

#include "http/proxy.h"
#include "text/utf8.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace talvor::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBuildFailure = "failed to build the shared http client";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Scheme, host and port of a URL, the port filled in from the scheme when
// the URL has none.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& other) const {
    return scheme == other.scheme && iequals(host, other.host) && port == other.port;
  }
};

// The origin of `url`, resolved against `base` when it is relative (as a
// Location header may be), parsed the way libcurl parses a redirect target.
std::optional<Origin> origin_of(const std::string& url, const std::string& base = {}) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  bool ok = base.empty() || curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  ok = ok && curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                          CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK;
  Origin origin;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    ok = ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK;
    if (text != nullptr) out = text;
    curl_free(text);
  };
  part(CURLUPART_SCHEME, 0, origin.scheme);
  part(CURLUPART_HOST, 0, origin.host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
  curl_url_cleanup(parsed);
  if (!ok) return std::nullopt;
  return origin;
}

// Where OpenSSL itself would look for trusted roots, honouring SSL_CERT_FILE
// and SSL_CERT_DIR the way every OpenSSL program on the machine does.
struct TrustStore {
  std::string file;  // empty: none
  std::string dir;   // empty: none

  static TrustStore from_environment() {
    TrustStore store;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    store.file = file != nullptr ? file : X509_get_default_cert_file();
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    store.dir = dir != nullptr ? dir : X509_get_default_cert_dir();
    // A missing bundle would make libcurl refuse every TLS connection, while
    // OpenSSL's own default-path loading simply skips it.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(store.file, ec)) store.file.clear();
    return store;
  }
};

}  // namespace

// What the network thread and the consumer of one response share. Everything
// below the mutex is guarded by it.
struct Response::State {
  std::mutex mu;
  bool head_ready = false;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  std::string url;

  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool body_done = false;
  std::optional<ClientError> error;
  // The network thread stopped reading this connection because the consumer
  // is behind; `resume_asked` keeps the consumer from asking twice.
  bool paused = false;
  bool resume_asked = false;
  // A whole-body read: hold nothing back.
  bool unbounded = false;
  std::size_t buffered_limit = 0;
  // The network thread has let go of the transfer (ended, failed, cancelled).
  bool finished = false;
  // One suspended consumer at most; called (outside the lock) on any change.
  std::function<void()> waiter;

  std::weak_ptr<class Engine> engine;

  void notify(std::unique_lock<std::mutex>& lock) {
    auto wake = std::exchange(waiter, nullptr);
    lock.unlock();
    if (wake) wake();
  }
};

namespace {

using State = Response::State;

// Suspends the calling coroutine until `ready()` holds (checked under the
// state's lock), without blocking its thread. The coroutine is resumed
// through its own executor. Wake-ups may be stale (the network thread
// announces data after its read, by which time the consumer may already have
// taken it), so the condition is checked again after each one.
template <class Ready>
asio::awaitable<void> wait_until(State& state, Ready ready) {
  for (;;) {
    bool already = false;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&state, &ready, &already](auto handler) {
          auto executor = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared, executor]() {
            asio::post(executor, [shared]() mutable { (*shared)(); });
          };
          std::unique_lock lock(state.mu);
          if (ready()) {
            already = true;
            lock.unlock();
            resume();
            return;
          }
          state.waiter = std::move(resume);
        },
        asio::use_awaitable);
    if (already) co_return;
    std::lock_guard lock(state.mu);
    if (ready()) co_return;
  }
}

}  // namespace

// One request in flight, owned by the network thread once submitted.
struct Transfer {
  class Engine* engine = nullptr;
  std::shared_ptr<State> state;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;

  std::optional<std::chrono::milliseconds> overall_limit;
  std::optional<Clock::time_point> overall_deadline;

  // Where redirects may lead: nowhere but `origin` when set.
  std::optional<Origin> origin;
  // A redirect was refused and the transfer stopped before following it.
  bool redirect_refused = false;
  // Waiting for the head, then for each next piece; unset while the consumer
  // holds the connection back.
  std::optional<Clock::time_point> read_deadline;

  // The head being read; redirects and interim answers bring several.
  std::uint16_t head_status = 0;
  std::vector<std::pair<std::string, std::string>> head_lines;
  bool head_has_location = false;
  bool head_delivered = false;
  // Body data arrived since the consumer was last woken. libcurl hands a
  // read over in 16 KiB slices; waking once per read lets the consumer take
  // it as one piece.
  bool unannounced = false;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

class Engine {
 public:
  explicit Engine(ClientConfig config)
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

  ~Engine() {
    stop();
    curl_multi_cleanup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  const ClientConfig& config() const { return config_; }

  std::expected<std::unique_ptr<Transfer>, ClientError> prepare(Request request,
                                                                std::shared_ptr<State> state);

  void start(std::unique_ptr<Transfer> transfer) {
    submit({Command::Start, std::move(transfer), {}});
  }
  void resume(std::shared_ptr<State> state) { submit({Command::Resume, {}, std::move(state)}); }
  void cancel(std::shared_ptr<State> state) { submit({Command::Cancel, {}, std::move(state)}); }

  // Network-thread callbacks.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static int on_socket(void* user, curl_socket_t fd, curlsocktype purpose);

 private:
  struct Command {
    enum Kind { Start, Resume, Cancel } kind;
    std::unique_ptr<Transfer> transfer;
    std::shared_ptr<State> state;
  };

  void submit(Command command) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      if (command.kind == Command::Start && command.transfer) fail_unstarted(*command.transfer);
      return;
    }
    commands_.push_back(std::move(command));
    lock.unlock();
    curl_multi_wakeup(multi_);
  }

  void run();
  void handle(Command& command);
  void announce();
  void drain_messages();
  void expire_deadlines();
  int wait_ms();
  void finish(Transfer& transfer, CURLcode result);
  void fail(Transfer& transfer, ClientError::Kind kind);
  void remove(Transfer& transfer);
  static void fail_unstarted(Transfer& transfer);
  static void deliver_head(Transfer& transfer);
  static bool may_follow(Transfer& transfer, std::string_view location);
  static std::string current_url(Transfer& transfer);

  ClientConfig config_;
  ProxySettings proxies_;
  TrustStore trust_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Command> commands_;

  // Network thread only.
  std::unordered_map<State*, std::unique_ptr<Transfer>> active_;
};

std::expected<std::unique_ptr<Transfer>, ClientError> Engine::prepare(
    Request request, std::shared_ptr<State> state) {
  // Refuse what cannot be sent before anything touches the network.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(ClientError{ClientError::Kind::Builder, {}});
  const CURLUcode parse_result = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme_text = nullptr;
  if (parse_result == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme_text, 0);
  const std::string scheme = scheme_text != nullptr ? scheme_text : "";
  curl_free(scheme_text);
  curl_url_cleanup(parsed);
  if (parse_result != CURLUE_OK) {
    return std::unexpected(ClientError{ClientError::Kind::Builder, {}});
  }
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
  }
  if (!is_token(request.method)) {
    return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
  }
  bool has_accept = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
    }
    has_accept = has_accept || iequals(name, "accept");
    has_content_type = has_content_type || iequals(name, "content-type");
  }

  auto transfer = std::make_unique<Transfer>();
  transfer->engine = this;
  transfer->state = std::move(state);
  transfer->overall_limit = request.timeout;
  if (request.same_origin_redirects) {
    transfer->origin = origin_of(request.url);
    if (!transfer->origin) {
      return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
    }
  }
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(ClientError{ClientError::Kind::Request, request.url});
  }

  // Header names go on the wire in lower case, and curl's own defaults that
  // we do not want are switched off with an empty "name:" line.
  const auto add_header = [&](const std::string& line) {
    if (curl_slist* list = curl_slist_append(transfer->header_list, line.c_str())) {
      transfer->header_list = list;
    }
  };
  if (!has_accept) add_header("accept: */*");
  for (const auto& [name, value] : request.headers) {
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) add_header("Content-Type:");
  add_header("Expect:");

  CURL* easy = transfer->easy;
  const ClientConfig& c = config_;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, c.max_redirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(c.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(c.keepalive_interval.count()));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Engine::on_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(c.idle_connection_lifetime.count()));
  curl_easy_setopt(
      easy, CURLOPT_BUFFERSIZE,
      static_cast<long>(std::clamp<std::size_t>(c.piece_size, 1024, CURL_MAX_READ_SIZE)));
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(
      easy, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, trust_.file.empty() ? nullptr : trust_.file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, trust_.dir.empty() ? nullptr : trust_.dir.c_str());
  // Always explicit, so libcurl never consults the environment on its own.
  const auto proxy = proxies_.for_scheme(scheme);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (request.method == "POST" || request.body) {
    transfer->body = request.body.value_or("");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return transfer;
}

int Engine::on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  // libcurl 7.88 sets idle time and interval but has no option for the
  // probe count.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int probes = static_cast<Engine*>(user)->config_.keepalive_probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

std::string Engine::current_url(Transfer& transfer) {
  char* url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

// A redirect is judged when its Location header arrives, before libcurl
// follows it: a request body (an invite key, say) is sent again on 307 and
// 308, so it must not reach an origin the caller did not choose, nor leave TLS.
bool Engine::may_follow(Transfer& transfer, std::string_view location) {
  if (location.empty()) return true;  // libcurl follows no empty Location
  const std::string from = current_url(transfer);
  const auto here = origin_of(from);
  const auto there = origin_of(std::string(location), from);
  if (!here || !there) return false;
  if (here->scheme == "https" && there->scheme != "https") return false;
  return !transfer.origin || *there == *transfer.origin;
}

void Engine::deliver_head(Transfer& transfer) {
  transfer.head_delivered = true;
  long code = transfer.head_status;
  if (code == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& [name, value] : transfer.head_lines) {
    if (iequals(name, "transfer-encoding")) chunked = true;
    if (iequals(name, "content-length") && !length) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) length = n;
    }
  }
  if (chunked) length.reset();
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
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer.head_lines.clear();
    transfer.head_has_location = false;
    transfer.head_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      unsigned value = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc()) {
        transfer.head_status = static_cast<std::uint16_t>(value);
      }
    }
    return length;
  }
  if (line.empty()) {
    const auto status = transfer.head_status;
    // An interim answer, or a redirect that libcurl is about to follow: the
    // real head is still to come.
    if (status >= 100 && status < 200) return length;
    if (status >= 300 && status < 400 && transfer.head_has_location) return length;
    deliver_head(transfer);
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "location")) {
    transfer.head_has_location = true;
    if (transfer.head_status >= 300 && transfer.head_status < 400 && !may_follow(transfer, value)) {
      transfer.redirect_refused = true;
      return 0;  // ends the transfer here
    }
  }
  transfer.head_lines.emplace_back(std::move(name), std::move(value));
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
    if (command.kind == Command::Start && command.transfer) fail_unstarted(*command.transfer);
  }
  while (!active_.empty()) {
    auto& transfer = *active_.begin()->second;
    fail(transfer, transfer.head_delivered ? ClientError::Kind::Body : ClientError::Kind::Request);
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
        fail_unstarted(transfer);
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
  std::vector<Transfer*> expired;
  for (auto& [key, transfer] : active_) {
    if ((transfer->overall_deadline && now >= *transfer->overall_deadline) ||
        (transfer->read_deadline && now >= *transfer->read_deadline)) {
      expired.push_back(transfer.get());
    }
  }
  for (Transfer* transfer : expired) {
    fail(*transfer,
         transfer->head_delivered ? ClientError::Kind::Body : ClientError::Kind::Request);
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
    ClientError::Kind kind = ClientError::Kind::Request;
    if (transfer.redirect_refused) {
      kind = ClientError::Kind::Redirect;
    } else if (transfer.head_delivered) {
      kind = result == CURLE_BAD_CONTENT_ENCODING ? ClientError::Kind::Decode
                                                  : ClientError::Kind::Body;
    } else if (result == CURLE_TOO_MANY_REDIRECTS) {
      kind = ClientError::Kind::Redirect;
    } else {
      long redirects = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0 &&
          (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT)) {
        kind = ClientError::Kind::Redirect;
      }
    }
    fail(transfer, kind);
    return;
  }
  if (!transfer.head_delivered) deliver_head(transfer);
  auto state = transfer.state;
  remove(transfer);
  std::unique_lock lock(state->mu);
  state->body_done = true;
  state->notify(lock);
}

void Engine::fail(Transfer& transfer, ClientError::Kind kind) {
  ClientError error{kind, current_url(transfer)};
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

void Engine::fail_unstarted(Transfer& transfer) {
  auto& state = *transfer.state;
  std::unique_lock lock(state.mu);
  state.finished = true;
  state.error = ClientError{ClientError::Kind::Request, current_url(transfer)};
  state.notify(lock);
}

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
