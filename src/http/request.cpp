/*
 * Checks a Request, turns it into a configured libcurl easy handle, and judges redirects while the
 * transfer runs. Engine::prepare refuses an unusable URL, scheme, method or header before it
 * creates the handle, then fills a Transfer whose header list, body and error buffer the handle
 * points into. For same-origin requests it also stores the starting origin, which Engine::refusal
 * later compares with each Location. Both rely on origin_of, so defaults and relative references
 * are treated alike.
 */
#include "http/engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace talvor::http {

// The size check must come first: std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative values other than EOF, which a plain char
// can hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// TLS 1.2 up to 1.3. Schannel refuses a connection outright when asked for a
// maximum it lacks (TLS 1.3 before Windows 11), so there the maximum is the
// system's own: 1.3 where Windows has it, 1.2 where not.
#ifdef _WIN32
constexpr long kMaxTlsVersion = CURL_SSLVERSION_MAX_DEFAULT;
#else
constexpr long kMaxTlsVersion = CURL_SSLVERSION_MAX_TLSv1_3;
#endif

// Applied to methods and header names alike. "X-Id" passes; "X Id", "X:Id" and the empty string do
// not.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // The two bounds drop control characters, the space, DEL and every non-ASCII byte, so the list
    // needs to name only the printable separators.
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // The length is given because the set contains a NUL, which would otherwise end the literal
  // early. CR or LF would start a new header line, and a NUL would cut the value short when
  // prepare passes it on as a C string.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// With a base, url may be relative: "/y" against an https base on host "a" gives https, "a" and
// port "443". An empty base means url must stand alone. Nullopt covers both a failed allocation
// and a URL that does not parse.
std::optional<Origin> origin_of(const std::string& url, const std::string& base) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  bool ok = base.empty() || curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  // Setting a URL on a handle that already holds one resolves it against the first, so the base
  // has to be set before this call.
  ok = ok && curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                          CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK;
  Origin origin;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    // Once ok is false the later calls are skipped and text stays null, which curl_free accepts.
    // The parts are copied out because curl_url_get hands over memory that must be freed here.
    ok = ok && curl_url_get(parsed, which, &text, flags) == CURLUE_OK;
    if (text != nullptr) out = text;
    curl_free(text);
  };
  part(CURLUPART_SCHEME, 0, origin.scheme);
  part(CURLUPART_HOST, 0, origin.host);
  // The default-port flag fills in a port the URL leaves out, so an https URL with ":443" and one
  // without it yield the same origin.
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
  curl_url_cleanup(parsed);
  if (!ok) return std::nullopt;
  return origin;
}

// On success the caller owns a Transfer that has not been started. It keeps a plain pointer to
// this engine, so the engine must outlive it. Builder errors mean the request itself was refused
// or could not be parsed; Request means no easy handle could be made.
std::expected<std::unique_ptr<Transfer>, ClientError> Engine::prepare(
    Request request, std::shared_ptr<State> state) {
  // Refuse what cannot be sent before anything touches the network.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(ClientError{ClientError::Kind::Builder, {}});
  // No flags are passed, so a URL without a scheme or with a raw space is refused here, although
  // origin_of encodes spaces in a Location.
  const CURLUcode parse_result = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme_text = nullptr;
  if (parse_result == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme_text, 0);
  const std::string scheme = scheme_text != nullptr ? scheme_text : "";
  curl_free(scheme_text);
  curl_url_cleanup(parsed);
  if (parse_result != CURLUE_OK) {
    return std::unexpected(ClientError{ClientError::Kind::Builder, {}});
  }
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
  }
  if (!is_token(request.method)) {
    return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
  }
  bool has_accept = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
    }
    has_accept = has_accept || iequals(name, "accept");
    has_content_type = has_content_type || iequals(name, "content-type");
  }

  auto transfer = std::make_unique<Transfer>();
  transfer->engine = this;
  transfer->state = std::move(state);
  transfer->overall_limit = request.timeout;
  transfer->redirects = request.redirects;
  if (request.redirects == Request::Redirects::SameOrigin) {
    // Taken from the URL the caller gave and never updated per hop, so a chain of redirects cannot
    // drift away from it step by step.
    transfer->origin = origin_of(request.url);
    if (!transfer->origin) {
      return std::unexpected(ClientError{ClientError::Kind::Builder, request.url});
    }
  }
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(ClientError{ClientError::Kind::Request, request.url});
  }

  // Header names go on the wire in lower case, and curl's own defaults that
  // we do not want are switched off with an empty "name:" line.
  const auto add_header = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the pointer is
    // replaced only on success and the list is not lost.
    if (curl_slist* list = curl_slist_append(transfer->header_list, line.c_str())) {
      transfer->header_list = list;
    }
  };
  if (!has_accept) add_header("accept: */*");
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "name:" with nothing after it as an order to drop that header. The form
    // "name;" is how it is told to send the header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this line libcurl would label a POST body as form data by itself.
  if (!has_content_type) add_header("Content-Type:");
  // Keeps libcurl from announcing a larger body with "Expect: 100-continue" and waiting for an
  // interim answer.
  add_header("Expect:");

  CURL* easy = transfer->easy;
  const ClientConfig& c = config_;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, c.max_redirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(c.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(c.keepalive_interval.count()));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Engine::on_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(c.idle_connection_lifetime.count()));
  // A piece_size of 100 becomes 1024, and one above libcurl's maximum becomes that maximum.
  curl_easy_setopt(
      easy, CURLOPT_BUFFERSIZE,
      static_cast<long>(std::clamp<std::size_t>(c.piece_size, 1024, CURL_MAX_READ_SIZE)));
  // Body bytes reach on_write still content-encoded, so their count can be compared with
  // Content-Length.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The minimum and maximum versions occupy separate bits of one option, hence the bitwise or.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(kMaxTlsVersion));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, trust_.file.empty() ? nullptr : trust_.file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, trust_.dir.empty() ? nullptr : trust_.dir.c_str());
  // Always explicit, so libcurl never consults the environment on its own.
  const auto proxy = proxies_.for_scheme(scheme);
  // An empty string turns proxying off; null would let libcurl look at the environment again.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  // Otherwise on_header would also see the proxy's answer to CONNECT, whose 200 would look like a
  // final response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (request.method == "POST" || request.body) {
    // libcurl does not copy POSTFIELDS, so the body moves into the Transfer before its address is
    // taken. The explicit size lets it contain NUL bytes, and a POST without a body sends length
    // 0.
    transfer->body = request.body.value_or("");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    // POSTFIELDS has already selected POST, so only other methods need the override. A custom
    // method is repeated on every redirect, whereas a plain POST can become GET after a 303.
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return transfer;
}

// The URL of the hop now in progress, which changes as redirects are followed. It is copied
// because the easy handle owns the returned string.
std::string Engine::current_url(Transfer& transfer) {
  char* url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

// A redirect is judged when its Location header arrives, before libcurl
// follows it: a request body (an invite key, say) is sent again on 307 and
// 308, so it must not reach an origin the caller did not choose, nor leave TLS.
// Unrestricted requests leave it to libcurl, which follows http and https
// targets only.
const char* Engine::refusal(Transfer& transfer, std::string_view location) {
  if (transfer.redirects == Request::Redirects::Any) return nullptr;
  if (location.empty()) return nullptr;  // libcurl follows no empty Location
  const std::string from = current_url(transfer);
  const auto here = origin_of(from);
  const auto there = origin_of(std::string(location), from);
  // A Location that cannot be parsed is refused here and not left to libcurl. The reasons returned
  // are string literals, so the pointers stay valid after the call.
  if (!here || !there) return "redirect to an unusable location refused";
  if (here->scheme == "https" && there->scheme != "https") {
    return "redirect from https to another scheme refused";
  }
  // transfer.origin can be dereferenced because prepare fails when a SameOrigin request has none.
  if (transfer.redirects == Request::Redirects::SameOrigin && !(*there == *transfer.origin)) {
    return "redirect to another origin refused";
  }
  return nullptr;
}

}  // namespace talvor::http
