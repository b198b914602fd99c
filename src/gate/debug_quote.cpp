/*
 * Turns arbitrary bytes into a double-quoted string that is fit to print. debug_quote takes one
 * character at a time off the front of its input through decode_one, which puts U+FFFD in place of
 * ill-formed UTF-8. Each character then becomes a short escape, is encoded back to UTF-8 when
 * shown_as_is finds it in the printable table, or is written as a hexadecimal escape.
 */
#include "gate/debug_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace talvor::gate {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Decodes one character at the start of `s` (non-empty). An ill-formed
// sequence yields U+FFFD and consumes its maximal well-formed prefix (at least
// one byte), so every byte of the input is accounted for exactly once.
std::size_t decode_one(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // These bounds apply to the second byte alone. Narrowing them rejects overlong forms after E0
  // and F0, surrogates after ED and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a character.
    cp = kReplacement;
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size() || !in(static_cast<unsigned char>(s[i]), lo, hi)) {
      cp = kReplacement;
      // The offending byte is not consumed, so it is decoded next as a possible start: E2 82 41
      // gives U+FFFD for two bytes, then A.
      return i;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  cp = value;
  return i;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct PrintableRange {
  char32_t first;
  char32_t last;
};

#include "gate/printable_ranges.inc"

}  // namespace

// The binary search needs the ranges sorted and not overlapping.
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
    char32_t cp;
    const std::size_t used = decode_one(text, cp);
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
    text.remove_prefix(used);
  }
  out += '"';
  return out;
}

}  // namespace talvor::gate
