#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvor::shell {

// What a command answers: its JSON result, or its one error text.
struct CallResult {
  bool ok = false;
  std::string payload;  // JSON text when ok, the error text otherwise
};
// Called exactly once, from any thread.
using CallReply = std::function<void(CallResult)>;

// The application's side of the channel: the launcher's commands.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Starts the named command with its arguments (a JSON object) and returns
  // true, or returns false without replying when no command has that name.
  virtual bool invoke(std::string_view command, std::string_view args_json, CallReply reply) = 0;
};

// The shell's built-in operations that the page may call besides the
// application's commands.
struct PermissionSet {
  std::vector<std::string> operations;
  bool allows(std::string_view operation) const;
};

// The text with which the shell refuses a call that did not come from the
// page's own document.
inline constexpr std::string_view CALL_REFUSED =
    "call refused: it did not come from the launcher's page";

// The backend's side of the channel.
class BridgeFrontend {
 public:
  virtual ~BridgeFrontend() = default;
  // Requires: runs `job` on the main thread, jobs in the order posted;
  // callable from any thread.
  virtual void post_to_main(std::function<void()> job) = 0;
  // Requires: runs `script` in the page's top frame and calls `done` once,
  // on the main thread, when the engine is through with it (whatever the
  // outcome, also when there is no page); main thread only.
  virtual void evaluate_script(const std::string& script, std::function<void()> done) = 0;
};

// The page ↔ shell channel without the engine: decodes the page's calls,
// enforces the permission set, routes commands to the host, keeps the
// page's event registrations and batches events for delivery. Messages and
// replies are handled on the main thread; emit() may be called from any.
// Events reach the page by script and replies by the backend's channel, two
// roads of their own: a reply waits while events are still being delivered,
// so the page sees both in the order the launcher produced them.
class Bridge {
 public:
  // Delivers a reply envelope, {"ok":true,"value":…} or {"ok":false,"error":"…"},
  // to the page call it answers; main thread only.
  using Respond = std::function<void(std::string envelope)>;

  Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A random value that the backend's injected script sends with every call,
  // so that calls from anything but the page's top frame are refused.
  const std::string& token() const { return token_; }
  // The script the backend injects into the page's top frame before the
  // page's own scripts run: it defines window.__TALVOR__ around
  // `post_function`, a script expression for the backend's function that
  // hands one message to the shell and returns a promise of the reply
  // envelope. Fails only when the build lacks the embedded script.
  std::expected<std::string, std::string> page_script(std::string_view post_function) const;

  // Page calls of a command go to `host`; without one every command is unknown.
  void set_host(CommandHost& host) { host_ = &host; }
  void set_permissions(PermissionSet permissions) { permissions_ = std::move(permissions); }
  // Set once the web view exists and cleared before it goes away; main
  // thread. Once cleared, no thread is still handing work to the old one.
  void attach(BridgeFrontend* frontend);
  // Runs `job` on the main thread through the frontend; false, dropping
  // the job, when there is none. Any thread.
  bool post_to_main(std::function<void()> job);

  // One message of the page: {"token":…,"op":…,…}.
  void handle_message(std::string_view message, Respond respond);
  // Refuses a call that did not come from the page's document, its reply held
  // behind the events in flight like every other.
  void refuse(Respond respond) { send_reply(respond, error_envelope(CALL_REFUSED)); }
  // A new document replaced the old one; its listeners are gone.
  void document_changed();
  // Queues one event for the page's listeners; any thread.
  void emit(std::string_view event, std::string payload_json);

  // The script that hands a batch of events to the page's listeners.
  static std::string event_script(const std::vector<std::pair<std::string, std::string>>& batch);
  static std::string ok_envelope(std::string_view value_json);
  static std::string error_envelope(std::string_view text);

 private:
  void flush_events();
  void send_reply(const Respond& respond, std::string envelope);
  void evaluation_done();

  CommandHost* host_ = nullptr;
  PermissionSet permissions_;
  std::string token_;
  std::mutex frontend_mutex_;
  BridgeFrontend* frontend_ = nullptr;
  // Main thread only.
  std::map<std::uint32_t, std::string> listeners_;  // id → event
  std::uint32_t next_listener_id_ = 1;
  int evaluations_in_flight_ = 0;
  std::deque<std::function<void()>> held_replies_;
  // Shared with emitting threads.
  std::mutex pending_mutex_;
  std::vector<std::pair<std::string, std::string>> pending_events_;
  bool flush_scheduled_ = false;
};

}  // namespace talvor::shell
