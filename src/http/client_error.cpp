#include "http/client.h"

#include <cctype>
#include <string_view>

namespace talvor::http {
namespace {

std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

std::string without_user_info(std::string_view url) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".".
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon, 3) != "://") {
    return std::string(url);
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string(url);
  }
  // The authority runs to the first "/", "?" or "#" (a backslash too, as
  // lenient parsers take it); its user-info ends at its last "@".
  const std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string ClientError::text() const {
  std::string out;
  switch (kind) {
    case Kind::Builder:
      out = "builder error";
      break;
    case Kind::Request:
      out = "error sending request";
      break;
    case Kind::Redirect:
      out = "error following redirect";
      break;
    case Kind::Body:
      out = "request or response body error";
      break;
    case Kind::Decode:
      out = "error decoding response body";
      break;
    case Kind::TooLarge:
      out = "response body too large";
      break;
    case Kind::Status: {
      out = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
      std::string code = std::to_string(status);
      out += std::string(code.size() < 3 ? 3 - code.size() : 0, '0') + code;
      if (const auto phrase = reason_phrase(status); !phrase.empty()) {
        out += ' ';
        out += phrase;
      }
      out += ')';
      break;
    }
  }
  if (!url.empty()) out += " for url (" + without_user_info(url) + ")";
  return out;
}

}  // namespace talvor::http
