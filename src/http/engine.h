#pragma once

// The client's inside, shared by its three parts: request.cpp turns a
// Request into a configured curl handle, curl_engine.cpp drives every
// transfer on the client's own thread, client.cpp is the consumer's side.

#include "http/client.h"
#include "http/proxy.h"
#include "runtime/wakeup.h"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace talvor::http {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b);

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
std::optional<Origin> origin_of(const std::string& url, const std::string& base = {});

// Where OpenSSL itself would look for trusted roots, honouring SSL_CERT_FILE
// and SSL_CERT_DIR the way every OpenSSL program on the machine does.
struct TrustStore {
  std::string file;  // empty: none
  std::string dir;   // empty: none

  static TrustStore from_environment();
};

class Engine;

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
  // Wakes the one suspended consumer after any change above.
  runtime::Wakeup changed;

  std::weak_ptr<Engine> engine;

  void notify(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    changed.notify();
  }
};

using State = Response::State;

// One request in flight, owned by the network thread once submitted.
struct Transfer {
  Engine* engine = nullptr;
  std::shared_ptr<State> state;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;

  std::optional<std::chrono::milliseconds> overall_limit;
  std::optional<Clock::time_point> overall_deadline;

  // Where redirects may lead; `origin` is the request's own, for SameOrigin.
  Request::Redirects redirects = Request::Redirects::Any;
  std::optional<Origin> origin;
  // Why a redirect was refused, stopping the transfer before following it;
  // null while none was.
  const char* redirect_refused = nullptr;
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
  // libcurl's own words for what went wrong, kept beside our fixed texts.
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

class Engine {
 public:
  explicit Engine(ClientConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends every transfer still running, failing whoever waits on one, and
  // joins the network thread.
  void stop();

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

  void submit(Command command);

  void run();
  void handle(Command& command);
  void announce();
  void drain_messages();
  void expire_deadlines();
  int wait_ms();
  void finish(Transfer& transfer, CURLcode result);
  void fail(Transfer& transfer, ClientError::Kind kind, std::string cause);
  void remove(Transfer& transfer);
  static void fail_unstarted(Transfer& transfer, std::string cause);
  static void deliver_head(Transfer& transfer);
  // Why the redirect to `location` is not followed, or null when it may be.
  static const char* refusal(Transfer& transfer, std::string_view location);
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

}  // namespace talvor::http
