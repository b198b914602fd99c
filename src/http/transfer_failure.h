#pragma once

// How the curl engine tells a failed transfer's kind and cause from what
// libcurl reported and what the transfer had reached.

#include "http/client.h"

#include <curl/curl.h>

#include <string>

namespace talvor::http {

struct FailedTransfer {
  CURLcode result = CURLE_OK;  // libcurl's result, not CURLE_OK
  // Why the engine refused to follow a redirect, ending the transfer from its
  // header callback; null when it refused none.
  const char* redirect_refused = nullptr;
  // The consumer has the response head already.
  bool head_delivered = false;
  // Redirects libcurl followed before the failure.
  long redirects_followed = 0;
  // libcurl's own words (CURLOPT_ERRORBUFFER), empty when it wrote none.
  const char* error_buffer = "";
};

ClientError::Kind failure_kind(const FailedTransfer& failed);

// The cause kept beside the error's text: the refused redirect's reason
// (libcurl reports that as a write failure), else libcurl's own words, else
// its text for the result code.
std::string failure_cause(const FailedTransfer& failed);

}  // namespace talvor::http
