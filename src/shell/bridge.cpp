#include "shell/bridge.h"

#include "shell/embedded_files.h"
#include "shell/page_files.h"
#include "text/utf8.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace talvor::shell {

// Names must match exactly, case included; an empty set allows nothing.
bool PermissionSet::allows(std::string_view operation) const {
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

namespace {

// Four 32-bit words of eight hex digits each give 32 digits. A word is written lowest digit first:
// 0x1234abcd becomes "dcba4321".
std::string random_token() {
  std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int shift = 0; shift < 32; shift += 4) token += digits[(word >> shift) & 0xF];
  }
  return token;
}

// The text as a JSON string the page can read. A name the page sent can
// hold half a surrogate pair as an escape, which the JSON library decodes
// into bytes that are not UTF-8: quoted back as they were, they would make
// the whole answer unreadable to the page.
std::string json_string(std::string_view text) {
  // Declared outside the block below because `text` may come to view it and must stay valid until
  // the writer has read it.
  std::string readable;
  if (!text::is_valid_utf8(text)) {
    readable = text::lossy_utf8(text);
    text = readable;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return {buffer.GetString(), buffer.GetSize()};
}

std::string json_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

// Bytes that are not valid UTF-8 count as malformed too, since a checked value is pasted unescaped
// into an envelope.
bool is_json(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  return !document.HasParseError();
}

// A missing member and one that is not a string both look like an empty string. The view points
// into the document, so it must not outlive it.
std::string_view string_member(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}

// Shared by the copies of a command's reply: answers once, and answers with
// an error if the command drops its reply without calling it, so that the
// page's promise never hangs on a lost reply.
struct PendingReply {
  PendingReply(Bridge* bridge, Bridge::Respond respond, std::string command)
      : bridge(bridge), respond(std::move(respond)), command(std::move(command)) {}
  ~PendingReply() {
    if (!answered.exchange(true)) {
      deliver(Bridge::error_envelope(command + " ended without an answer"));
    }
  }
  void answer(CallResult result) {
    // The exchange tests and claims in one step, so if two threads answer at once only one
    // delivers. It also keeps the destructor quiet afterwards.
    if (answered.exchange(true)) return;
    if (result.ok) {
      // A command without a result may leave the payload empty; the page then gets
      // {"ok":true,"value":null}.
      const std::string value = result.payload.empty() ? std::string("null") : result.payload;
      deliver(is_json(value) ? Bridge::ok_envelope(value)
                             : Bridge::error_envelope(command + " answered malformed JSON"));
    } else {
      deliver(Bridge::error_envelope(result.payload));
    }
  }
  // The job captures its own copies of the callback and the envelope, because it can run after
  // this object is gone: the destructor delivers this way too.
  void deliver(std::string envelope) {
    // Without a frontend the window is gone, and nobody waits for the answer.
    bridge->post_to_main(
        [respond = respond, envelope = std::move(envelope)] { respond(envelope); });
  }

  Bridge* bridge;
  Bridge::Respond respond;
  std::string command;
  std::atomic<bool> answered{false};
};

}  // namespace

Bridge::Bridge() : token_(random_token()) {}

// `post_function` is pasted in as code, while the token goes in as a quoted string.
std::expected<std::string, std::string> Bridge::page_script(std::string_view post_function) const {
  const EmbeddedFiles& files = embedded_bridge_files();
  const auto file = std::find_if(files.files.begin(), files.files.end(),
                                 [](const EmbeddedFile& f) { return f.path == "/bridge.js"; });
  if (file == files.files.end()) {
    return std::unexpected(std::string("the page's channel script is missing from this build"));
  }
  auto source = decompress(*file);
  if (!source) return std::unexpected("the page's channel script: " + source.error());
  // The file is one function expression; its last line may be a comment.
  return "(" + *source + "\n)(window, " + std::string(post_function) + ", " + json_string(token_) +
         ");\n";
}

// The value is inserted verbatim, so it must already be JSON; error_envelope, by contrast, takes
// plain text and quotes it.
std::string Bridge::ok_envelope(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string Bridge::error_envelope(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json_string(text) + "}";
}

void Bridge::handle_message(std::string_view message, Respond page_respond) {
  Respond respond = [this, page_respond = std::move(page_respond)](std::string envelope) {
    send_reply(page_respond, std::move(envelope));
  };
  rapidjson::Document request;
  request.Parse<rapidjson::kParseValidateEncodingFlag>(message.data(), message.size());
  if (request.HasParseError() || !request.IsObject()) {
    respond(error_envelope("malformed call from the page"));
    return;
  }
  if (string_member(request, "token") != token_) {
    respond(error_envelope(CALL_REFUSED));
    return;
  }
  const std::string_view op = string_member(request, "op");

  if (op == "invoke") {
    const std::string command(string_member(request, "command"));
    if (command.empty()) {
      respond(error_envelope("malformed call from the page: no command name"));
      return;
    }
    std::string args = "{}";
    if (const auto it = request.FindMember("args"); it != request.MemberEnd()) {
      if (!it->value.IsObject()) {
        respond(error_envelope("invalid arguments for " + command + ": expected an object"));
        return;
      }
      args = json_text(it->value);
    }
    auto pending = std::make_shared<PendingReply>(this, respond, command);
    const bool known =
        host_ != nullptr && host_->invoke(command, args, [pending](CallResult result) {
          pending->answer(std::move(result));
        });
    if (!known) {
      pending->answered = true;
      respond(error_envelope("unknown command: " + command));
    }
    return;
  }

  if (!permissions_.allows(op)) {
    respond(error_envelope("operation not permitted: " + std::string(op)));
    return;
  }
  const std::string event(string_member(request, "event"));
  if (event.empty()) {
    respond(error_envelope("malformed call from the page: no event name"));
    return;
  }
  if (op == "event.listen") {
    const std::uint32_t id = next_listener_id_++;
    listeners_.emplace(id, event);
    respond(ok_envelope(std::to_string(id)));
  } else if (op == "event.unlisten") {
    const auto it = request.FindMember("id");
    if (it == request.MemberEnd() || !it->value.IsUint()) {
      respond(error_envelope("malformed call from the page: no listener id"));
      return;
    }
    if (const auto found = listeners_.find(it->value.GetUint());
        found != listeners_.end() && found->second == event) {
      listeners_.erase(found);
    }
    respond(ok_envelope("null"));
  } else {
    respond(error_envelope("operation not permitted: " + std::string(op)));
  }
}

// The id counter is not reset, so ids given to the old document are not handed out again to the
// new one.
void Bridge::document_changed() {
  listeners_.clear();
}

void Bridge::attach(BridgeFrontend* frontend) {
  std::lock_guard lock(frontend_mutex_);
  frontend_ = frontend;
}

// The lock is held during the frontend's call, so attach(nullptr) waits for it to finish before
// the frontend can go away.
bool Bridge::post_to_main(std::function<void()> job) {
  std::lock_guard lock(frontend_mutex_);
  if (frontend_ == nullptr) return false;
  frontend_->post_to_main(std::move(job));
  return true;
}

void Bridge::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_events_.emplace_back(std::string(event), std::move(payload_json));
    // Only the emit that finds the flag unset schedules a flush: three quick emits queue three
    // events but post one job. The lock ends with this block, before post_to_main takes the other
    // mutex.
    if (std::exchange(flush_scheduled_, true)) return;
  }
  // One delivery per main-loop turn carries every event queued until then.
  if (!post_to_main([this] { flush_events(); })) {
    // No page (yet or any more), so nobody listens.
    std::lock_guard lock(pending_mutex_);
    pending_events_.clear();
    // Left set, the flag would make every later emit return early with no flush to come.
    flush_scheduled_ = false;
  }
}

void Bridge::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(pending_mutex_);
    batch.swap(pending_events_);
    flush_scheduled_ = false;
  }
  std::erase_if(batch, [this](const auto& event) {
    return std::none_of(listeners_.begin(), listeners_.end(),
                        [&](const auto& listener) { return listener.second == event.first; });
  });
  if (batch.empty()) return;
  std::lock_guard lock(frontend_mutex_);
  if (frontend_ == nullptr) return;
  ++evaluations_in_flight_;
  frontend_->evaluate_script(event_script(batch), [this] { evaluation_done(); });
}

void Bridge::send_reply(const Respond& respond, std::string envelope) {
  if (evaluations_in_flight_ > 0) {
    held_replies_.push_back([respond, envelope = std::move(envelope)] { respond(envelope); });
  } else {
    respond(std::move(envelope));
  }
}

void Bridge::evaluation_done() {
  if (--evaluations_in_flight_ > 0) return;
  auto held = std::move(held_replies_);
  held_replies_.clear();
  for (auto& send : held) send();
}

// Events keep their queued order, and payloads go in as raw JSON: ("a", "1") and ("b", "") give
// [["a",1],["b",null]]. The script does nothing if the page lacks the object or its handler.
std::string Bridge::event_script(const std::vector<std::pair<std::string, std::string>>& batch) {
  std::string list = "[";
  for (const auto& [event, payload] : batch) {
    if (list.size() > 1) list += ',';
    list += '[' + json_string(event) + ',' + (payload.empty() ? "null" : payload) + ']';
  }
  list += ']';
  return "(function(t){t&&t[Symbol.for(\"talvor.emit\")]&&t[Symbol.for(\"talvor.emit\")](" + list +
         ")})(window.__TALVOR__);";
}

}  // namespace talvor::shell
