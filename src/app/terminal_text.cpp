#include "app/terminal_text.h"

#include "text/utf8.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace talvor::app {
namespace {

// The code point at `i` and its length, or none for bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view text,
                                                              std::size_t i) {
  const talvor::text::Decoded decoded = talvor::text::decode_utf8(text.substr(i));
  if (!decoded.valid) return std::nullopt;
  return std::pair{decoded.code_point, decoded.length};
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The bidirectional embedding, override and isolate controls: a terminal that
// lays out right-to-left text obeys them, so text from outside could reorder
// what the rest of the line appears to say.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool needs_escape(char32_t c) {
  return is_control(c) || is_bidi_control(c);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto point = code_point_at(text, i);
    if (!point) {
      // A stray byte could be an 8-bit control to the terminal.
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    const auto [c, length] = *point;
    if (!needs_escape(c)) {
      out.append(text.substr(i, length));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    }
    i += length;
  }
  return out;
}

std::string json_terminal_safe(std::string_view json) {
  // The writer already escapes C0 controls; DEL, the C1 controls and the
  // bidirectional controls can only sit inside strings, where \u escapes
  // mean the same characters.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto point = code_point_at(json, i);
    const std::size_t length = point ? point->second : 1;
    if (point && needs_escape(point->first)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point->first));
      out += escaped;
    } else {
      out.append(json.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace talvor::app
