/*
 * Classifies response header lines and draws conclusions from the collected head. parse_head_line
 * turns each line into a status, field or end marker; at the end marker, the status and the
 * presence of a Location decide through is_final_head whether the head counts, and
 * declared_body_length reads the size from its fields.
 */
#include "http/response_head.h"

#include "http/engine.h"

#include <charconv>
#include <system_error>

namespace talvor::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

HeadLine parse_head_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine parsed;
  // Tested before the colon search, since a reason phrase may contain a colon. "HTTP/1.1 204 No
  // Content" gives 204; an unreadable code leaves 0.
  if (line.starts_with("HTTP/")) {
    parsed.kind = HeadLine::Kind::Status;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      unsigned value = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), value).ec == std::errc()) {
        parsed.status = static_cast<std::uint16_t>(value);
      }
    }
    return parsed;
  }
  if (line.empty()) {
    parsed.kind = HeadLine::Kind::End;
    return parsed;
  }
  // Only the first colon separates, so "a: b:c" keeps "b:c" as its value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return parsed;
  parsed.kind = HeadLine::Kind::Field;
  parsed.name = trim(line.substr(0, colon));
  parsed.value = trim(line.substr(colon + 1));
  return parsed;
}

// A 304, or a 301 without Location, is final because there is nothing to follow.
bool is_final_head(std::uint16_t status, bool has_location) {
  if (status >= 100 && status < 200) return false;
  if (status >= 300 && status < 400 && has_location) return false;
  return true;
}

std::optional<std::uint64_t> declared_body_length(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (iequals(name, "transfer-encoding")) chunked = true;
    if (iequals(name, "content-length") && !length) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be consumed: "12x" and an overflowing number are skipped, and a later
      // valid field may still count.
      if (ec == std::errc() && end == value.data() + value.size()) length = n;
    }
  }
  // Done after the loop so that field order does not matter.
  if (chunked) length.reset();
  return length;
}

}  // namespace talvor::http
