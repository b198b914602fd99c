/*
 * Checks how a failed libcurl transfer is sorted into an error kind and which text is given as its
 * cause. Both tests are tables of FailedTransfer values passed to failure_kind or failure_cause,
 * with no network involved. The kind depends on the result code together with how far the transfer
 * had come: a refused redirect, a delivered head or redirects already followed.
 */
#include "http/transfer_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace talvor::http {
namespace {

using Kind = ClientError::Kind;

TEST(TransferFailure, KindFollowsWhatTheTransferHadReached) {
  constexpr const char* kRefused = "the redirect leaves the request's origin";
  struct Case {
    const char* what;
    FailedTransfer failed;
    Kind kind;
  };
  // The same code gives different kinds by stage. CURLE_BAD_CONTENT_ENCODING is Decode once the
  // head was delivered but Request before it, and CURLE_URL_MALFORMAT is Redirect after two
  // followed redirects but Request with none.
  const Case cases[] = {
      {"connect failure before any head", {.result = CURLE_COULDNT_CONNECT}, Kind::Request},
      {"timeout before any head", {.result = CURLE_OPERATION_TIMEDOUT}, Kind::Request},
      {"refused redirect, reported as a write failure",
       {.result = CURLE_WRITE_ERROR, .redirect_refused = kRefused},
       Kind::Redirect},
      {"refused redirect wins over a delivered head",
       {.result = CURLE_WRITE_ERROR, .redirect_refused = kRefused, .head_delivered = true},
       Kind::Redirect},
      {"connection lost in the body",
       {.result = CURLE_PARTIAL_FILE, .head_delivered = true},
       Kind::Body},
      {"bad content encoding in the body",
       {.result = CURLE_BAD_CONTENT_ENCODING, .head_delivered = true},
       Kind::Decode},
      {"bad content encoding before the head",
       {.result = CURLE_BAD_CONTENT_ENCODING},
       Kind::Request},
      {"too many redirects", {.result = CURLE_TOO_MANY_REDIRECTS}, Kind::Redirect},
      {"too many redirects after the head",
       {.result = CURLE_TOO_MANY_REDIRECTS, .head_delivered = true},
       Kind::Body},
      {"redirect to an unsupported scheme",
       {.result = CURLE_UNSUPPORTED_PROTOCOL, .redirects_followed = 1},
       Kind::Redirect},
      {"redirect to a malformed URL",
       {.result = CURLE_URL_MALFORMAT, .redirects_followed = 2},
       Kind::Redirect},
      {"unsupported scheme asked for directly",
       {.result = CURLE_UNSUPPORTED_PROTOCOL},
       Kind::Request},
      {"malformed URL asked for directly", {.result = CURLE_URL_MALFORMAT}, Kind::Request},
      {"connect failure after a redirect",
       {.result = CURLE_COULDNT_CONNECT, .redirects_followed = 1},
       Kind::Request},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_kind(c.failed), c.kind) << c.what;
}

TEST(TransferFailure, CauseIsTheRefusalThenLibcurlsWordsThenItsCodeText) {
  // Asked of libcurl rather than written out, because the wording belongs to the linked library.
  const std::string code_text = curl_easy_strerror(CURLE_WRITE_ERROR);
  struct Case {
    FailedTransfer failed;
    std::string cause;
  };
  // The rows take away one source after another: refusal, then error buffer, then code text. An
  // empty buffer and a null one both fall back to the code text.
  const Case cases[] = {
      {{.result = CURLE_WRITE_ERROR, .redirect_refused = "refused", .error_buffer = "words"},
       "refused"},
      {{.result = CURLE_WRITE_ERROR, .error_buffer = "Failure writing output"},
       "Failure writing output"},
      {{.result = CURLE_WRITE_ERROR, .error_buffer = ""}, code_text},
      {{.result = CURLE_WRITE_ERROR, .error_buffer = nullptr}, code_text},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_cause(c.failed), c.cause);
}

}  // namespace
}  // namespace talvor::http
