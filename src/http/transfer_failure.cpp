/*
 * Maps a failed transfer to an error kind and a cause text. The tests run from most to least
 * specific: a refusal by the engine, then a failure after the head was delivered, then redirect
 * trouble, and finally a plain request failure.
 */
#include "http/transfer_failure.h"

namespace talvor::http {

ClientError::Kind failure_kind(const FailedTransfer& failed) {
  // Must come first, because libcurl's result then only reflects the aborted callback.
  if (failed.redirect_refused != nullptr) return ClientError::Kind::Redirect;
  if (failed.head_delivered) {
    return failed.result == CURLE_BAD_CONTENT_ENCODING ? ClientError::Kind::Decode
                                                       : ClientError::Kind::Body;
  }
  if (failed.result == CURLE_TOO_MANY_REDIRECTS) return ClientError::Kind::Redirect;
  // A redirect that led somewhere libcurl cannot go.
  if (failed.redirects_followed > 0 &&
      (failed.result == CURLE_UNSUPPORTED_PROTOCOL || failed.result == CURLE_URL_MALFORMAT)) {
    return ClientError::Kind::Redirect;
  }
  return ClientError::Kind::Request;
}

std::string failure_cause(const FailedTransfer& failed) {
  if (failed.redirect_refused != nullptr) return failed.redirect_refused;
  if (failed.error_buffer != nullptr && failed.error_buffer[0] != '\0') return failed.error_buffer;
  return curl_easy_strerror(failed.result);
}

}  // namespace talvor::http
