/*
 * Makes text from outside readable in messages by quoting it and escaping what would be invisible.
 * debug_quote decodes one code point at a time, handles the short escapes first and asks
 * shown_as_is, which searches the included range table, about the rest.
 */
#include "text/debug_quote.h"

#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace talvor::text {
namespace {

// Both ends are inclusive. The table must be in ascending order without overlaps for the binary
// search below.
struct PrintableRange {
  char32_t first;
  char32_t last;
};

#include "text/printable_ranges.inc"

}  // namespace

bool shown_as_is(char32_t cp) {
  // The first range that ends at or after `cp` holds it if any range does.
  const auto* range =
      std::lower_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                       [](const PrintableRange& r, char32_t c) { return r.last < c; });
  return range != std::end(kPrintableRanges) && range->first <= cp;
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded decoded = decode_utf8(text);
    const char32_t cp = decoded.code_point;
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (shown_as_is(cp)) {
          append_utf8(out, cp);
        } else {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
          out += '}';
        }
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

}  // namespace talvor::text
