// Feeds one message text to the page–shell channel as the page's script
// would send it. The channel's random token cannot be guessed, so the text
// "@TOKEN@" in the input stands for it. Beyond not crashing, it checks that
// every message gets exactly one answer, and that each answer is a JSON
// envelope: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
#include "shell/bridge.h"
#include "shell/embedded_files.h"
#include "shell/page_files.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace talvor::shell {

// The channel script is not needed to handle messages.
const EmbeddedFiles& embedded_bridge_files() {
  static const EmbeddedFiles none{};
  return none;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile&) {
  return std::unexpected(std::string("not in this build"));
}

}  // namespace talvor::shell

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_envelope(const std::string& envelope) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(envelope.data(), envelope.size());
  require(!document.HasParseError() && document.IsObject());
  const auto ok = document.FindMember("ok");
  require(ok != document.MemberEnd() && ok->value.IsBool());
  if (ok->value.GetBool()) {
    require(document.HasMember("value"));
  } else {
    const auto error = document.FindMember("error");
    require(error != document.MemberEnd() && error->value.IsString());
  }
}

// Commands that answer at once: with their arguments echoed, with nothing,
// with a text that is not JSON, or with an error.
class Host : public talvor::shell::CommandHost {
 public:
  bool invoke(std::string_view command, std::string_view args_json,
              talvor::shell::CallReply reply) override {
    if (command == "get_status") {
      reply({true, std::string(args_json)});
    } else if (command == "play") {
      reply({true, ""});
    } else if (command == "update") {
      reply({true, "{not json"});
    } else if (command == "set_invite_key") {
      reply({false, "no invite key stored"});
    } else if (command == "dropped") {
      // Never calls reply: the channel answers for it.
    } else {
      return false;
    }
    return true;
  }
};

// The main loop: jobs wait for the next turn, as a toolkit's idle
// callbacks do, never run inside the call that posts them. A script is
// through on a later turn, as the engine's are.
class Frontend : public talvor::shell::BridgeFrontend {
 public:
  void post_to_main(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
  void evaluate_script(const std::string& script, std::function<void()> done) override {
    require(!script.empty());
    jobs_.push_back(std::move(done));
  }
  void run_pending() {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }

 private:
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  static Frontend frontend;
  // One channel for every input, as the page keeps one: listeners
  // registered by one message stay for the next.
  static talvor::shell::Bridge* bridge = [] {
    auto* made = new talvor::shell::Bridge();
    made->set_host(host);
    made->set_permissions({{"event.listen", "event.unlisten"}});
    made->attach(&frontend);
    return made;
  }();

  std::string message(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = message.find("@TOKEN@"); at != std::string::npos;
       at = message.find("@TOKEN@", at + bridge->token().size())) {
    message.replace(at, 7, bridge->token());
  }
  int answers = 0;
  bridge->handle_message(message, [&answers](std::string envelope) {
    ++answers;
    check_envelope(envelope);
  });
  frontend.run_pending();
  require(answers == 1);
  bridge->emit("update-progress", "{\"downloaded\":1,\"total\":null}");
  frontend.run_pending();
  return 0;
}
