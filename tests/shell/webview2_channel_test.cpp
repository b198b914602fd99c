/*
 * Checks the text that passes between the page and the shell on the WebView2 channel: a posted
 * call is parsed into a number and a message, a reply is wrapped with the number of its call, and
 * page files get their header block. All of it is tested as plain string functions, without a
 * browser or window.
 */
#include "shell/webview2_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvor::shell {
namespace {

TEST(WebView2Channel, PostedCallsAreReadOnlyInTheirOwnShape) {
  // 9007199254740991 is 2^53 - 1, the largest integer up to which JavaScript numbers are exact;
  // one more is refused. An empty message still makes a valid call.
  const struct {
    const char* posted;
    std::optional<std::uint64_t> call;
    const char* message;
  } cases[] = {
      {R"({"call":1,"message":"{\"token\":\"t\",\"op\":\"invoke\"}"})", 1,
       R"({"token":"t","op":"invoke"})"},
      {R"({"message":"{}","call":9007199254740991})", 9007199254740991u, "{}"},
      {R"({"call":7,"message":""})", 7, ""},
      {R"({"call":9007199254740992,"message":"{}"})", std::nullopt, ""},
      {R"({"call":-1,"message":"{}"})", std::nullopt, ""},
      {R"({"call":1.5,"message":"{}"})", std::nullopt, ""},
      {R"({"call":"1","message":"{}"})", std::nullopt, ""},
      {R"({"call":1,"message":{"op":"invoke"}})", std::nullopt, ""},
      {R"({"call":1})", std::nullopt, ""},
      {R"({"message":"{}"})", std::nullopt, ""},
      {R"([1,"{}"])", std::nullopt, ""},
      {R"("{\"call\":1}")", std::nullopt, ""},
      {"{\"call\":1,\"message\":\"\xff\"}", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_posted_call(c.posted);
    // For refused input only the absence of a result matters; the empty message in those rows is
    // not compared.
    ASSERT_EQ(parsed.has_value(), c.call.has_value()) << c.posted;
    if (!parsed) continue;
    EXPECT_EQ(parsed->call, *c.call) << c.posted;
    EXPECT_EQ(parsed->message, c.message) << c.posted;
  }
}

// The reply is inserted as JSON, not as a quoted string, so it must already be valid JSON.
TEST(WebView2Channel, AReplyNamesItsCall) {
  EXPECT_EQ(reply_message(3, R"({"ok":true,"value":null})"),
            R"({"call":3,"reply":{"ok":true,"value":null}})");
  EXPECT_EQ(reply_message(9007199254740991u, R"({"ok":false,"error":"x"})"),
            R"({"call":9007199254740991,"reply":{"ok":false,"error":"x"}})");
}

// CRLF stands only between headers, with none at the end, and an empty policy drops its header
// entirely.
TEST(WebView2Channel, ResponseHeadersCarryThePolicyOnlyWhereThereIsOne) {
  const struct {
    const char* type;
    const char* policy;
    const char* headers;
  } cases[] = {
      {"text/html", "default-src 'self'; connect-src ipc: http://ipc.localhost",
       "Content-Type: text/html\r\n"
       "Content-Security-Policy: default-src 'self'; connect-src ipc: http://ipc.localhost"},
      {"text/javascript", "", "Content-Type: text/javascript"},
      {"text/css", "", "Content-Type: text/css"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_headers(c.type, c.policy), c.headers) << c.type;
}

}  // namespace
}  // namespace talvor::shell
