#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The page ↔ shell messages of the WebView2 window, as text on both sides:
// the page posts {"call":<id>,"message":"<bridge message as JSON text>"} as
// one string through chrome.webview.postMessage, and the shell answers with
// the JSON {"call":<id>,"reply":<envelope>}, which resolves that call.
namespace talvor::shell {

// The script expression of the post function handed to Bridge::page_script:
// it sends one bridge message and returns a promise of its reply envelope.
std::string_view webview2_post_function();

// The injected script: the channel, defined in the top frame only.
std::string webview2_injected_script(std::string_view page_script);

struct PostedCall {
  std::uint64_t call = 0;
  std::string message;  // the bridge message, JSON text
};

// One string the page posted; none when it is not a call of the channel.
std::optional<PostedCall> parse_posted_call(std::string_view text);

// The JSON the shell posts back to answer `call` with a reply envelope.
std::string reply_message(std::uint64_t call, std::string_view envelope);

// The header lines of a page file's response, as the engine takes them:
// its content type and, when it has one, its content security policy.
std::string response_headers(std::string_view content_type, std::string_view policy);

}  // namespace talvor::shell
