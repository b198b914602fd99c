#include "http/utf8.h"
#include "http/client.h"

namespace talvor::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or, when there is
// none, 0 and in `skip` the length of the longest prefix that could have
// started one (at least 1) - the unit that one U+FFFD replaces.
std::size_t well_formed_at(std::string_view s, std::size_t at, std::size_t& skip) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return 1;
  std::size_t trail = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds for the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead == 0xE0) {
    trail = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trail = 2;
  } else if (lead == 0xED) {
    trail = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    trail = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trail = 3;
  } else if (lead == 0xF4) {
    trail = 3, high = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  std::size_t next = at + 1;
  for (std::size_t k = 0; k < trail; ++k, ++next) {
    if (next >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[next]);
    if (c < low || c > high) break;
    low = 0x80, high = 0xBF;
  }
  if (next - at == trail + 1) return trail + 1;
  skip = next - at;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t skip = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t len = well_formed_at(bytes, at, skip);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t skip = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Copy the longest valid run in one go.
    std::size_t run = at;
    std::size_t len = 0;
    while (run < bytes.size() && (len = well_formed_at(bytes, run, skip)) != 0) run += len;
    out.append(bytes.substr(at, run - at));
    if (run >= bytes.size()) break;
    out.append(kReplacement);
    at = run + skip;
  }
  return out;
}

}  // namespace talvor::http
