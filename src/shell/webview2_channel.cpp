#include "shell/webview2_channel.h"

#include <rapidjson/document.h>

namespace talvor::shell {

namespace {

// Call ids are the page's numbers: integers that a double holds exactly.
constexpr std::uint64_t LARGEST_CALL = (std::uint64_t{1} << 53) - 1;

}  // namespace

std::string_view webview2_post_function() {
  return R"(((webview) => {
  let last = 0;
  const waiting = new Map();
  webview.addEventListener('message', (event) => {
    const data = event.data;
    const settle = data && waiting.get(data.call);
    if (settle) {
      waiting.delete(data.call);
      settle(data.reply);
    }
  });
  return (message) => new Promise((resolve) => {
    const call = ++last;
    waiting.set(call, resolve);
    webview.postMessage(JSON.stringify({ call, message: JSON.stringify(message) }));
  });
})(window.chrome.webview))";
}

std::string webview2_injected_script(std::string_view page_script) {
  // The engine runs document-created scripts in every frame; the channel and
  // its token belong to the top one.
  return "if (window === window.top) " + std::string(page_script);
}

std::optional<PostedCall> parse_posted_call(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  const auto call = document.FindMember("call");
  const auto message = document.FindMember("message");
  if (call == document.MemberEnd() || !call->value.IsUint64() ||
      call->value.GetUint64() > LARGEST_CALL || message == document.MemberEnd() ||
      !message->value.IsString()) {
    return std::nullopt;
  }
  return PostedCall{call->value.GetUint64(),
                    std::string(message->value.GetString(), message->value.GetStringLength())};
}

std::string reply_message(std::uint64_t call, std::string_view envelope) {
  return "{\"call\":" + std::to_string(call) + ",\"reply\":" + std::string(envelope) + "}";
}

std::string response_headers(std::string_view content_type, std::string_view policy) {
  std::string headers = "Content-Type: " + std::string(content_type);
  if (!policy.empty()) headers += "\r\nContent-Security-Policy: " + std::string(policy);
  return headers;
}

}  // namespace talvor::shell
