/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8 is the one judge of what is well-formed;
 * is_valid_utf8 and lossy_utf8 call it repeatedly and advance by the length it returns, which is
 * at least 1, so their loops end.
 */
#include "text/utf8.h"

namespace talvor::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

}  // namespace

Decoded decode_utf8(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trail;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // bounds for the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // A trailing byte with no lead, C0, C1 or anything from F5 up starts no character and is
    // replaced alone.
    return {kReplacement, 1, false};
  }
  std::size_t at = 1;
  for (; at <= trail; ++at) {
    // Here `at` is the number of bytes accepted so far: E2 82 41 fails with length 2, and the 41
    // is read next as a letter.
    if (at >= bytes.size()) return {kReplacement, at, false};
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c < low || c > high) return {kReplacement, at, false};
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (c & 0x3F);
    // The narrowed bounds apply to the first trailing byte; later ones may be 80 to BF.
    low = 0x80, high = 0xBF;
  }
  return {value, at, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_utf8(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Copy the longest valid run in one go.
    std::size_t run = 0;
    // When the run stops early, d holds the failed decode, whose length is skipped below.
    Decoded d{};
    while (run < bytes.size() && (d = decode_utf8(bytes.substr(run))).valid) run += d.length;
    out.append(bytes.substr(0, run));
    if (run >= bytes.size()) break;
    out.append(kReplacementBytes);
    bytes.remove_prefix(run + d.length);
  }
  return out;
}

// The value's range picks the number of bytes: 0xE9 takes two, C3 A9.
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

}  // namespace talvor::text
