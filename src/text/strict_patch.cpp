/*
 * Scans the raw body once for the values the parser would refuse, then overwrites them in a copy
 * of the same length. find_patches walks strings and numbers without checking the grammar around
 * them and lists offsets in body order; apply_patches must get the same body with that list. Since
 * a replacement has as many bytes as what it covers, the offsets hold in both texts.
 */
#include "text/strict_patch.h"

#include "text/strict_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <optional>

namespace talvor::text::strict::internal {
namespace {

std::optional<unsigned> hex4(std::string_view body, std::size_t at) {
  // An escape cut short by the end of the body has no value.
  if (at + 4 > body.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = body[i];
    if (!is_hex(c)) return std::nullopt;
    // Setting bit 0x20 turns an upper-case letter into lower case: D becomes d, 3 + 10 = 13.
    value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// A complete JSON number, nothing before or after it.
bool is_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading 0 is the whole integer part, so 01 leaves i at 1 and fails the length test at the
  // end.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool parser_refuses_number(std::string_view number) {
  constexpr auto npos = std::string_view::npos;
  // The parser gives up on an exponent past 308 or on more than 300-odd
  // integer digits; nothing shorter than 1e309 reaches either.
  if (number.size() < 5 || (number.size() < 300 && number.find_first_of("eE") == npos) ||
      !is_number(number)) {
    return false;
  }
  // The length goes along because the view has no terminating NUL.
  rapidjson::MemoryStream stream(number.data(), number.size());
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  const auto result = reader.Parse<kParseFlags>(stream, ignore);
  return result.Code() == rapidjson::kParseErrorNumberTooBig;
}

}  // namespace

std::vector<Patch> find_patches(std::string_view body) {
  std::vector<Patch> patches;
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = body[i];
    if (c == '"') {
      for (++i; i < n && body[i] != '"';) {
        if (body[i] != '\\') {
          ++i;
          continue;
        }
        const auto unit = i + 1 < n && body[i + 1] == 'u' ? hex4(body, i + 2) : std::nullopt;
        if (!unit) {
          // Stepping over both bytes keeps an escaped quote from ending the string.
          i += 2;  // any other escape, or a broken one the parser refuses
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = i + 7 < n && body[i + 6] == '\\' && body[i + 7] == 'u'
                               ? hex4(body, i + 8)
                               : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
          patches.push_back({Patch::HighSurrogate, i});
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          patches.push_back({Patch::LowSurrogate, i});
        }
        i += 6;
      }
      ++i;
    } else if (c == '-' || is_digit(c)) {
      // The run may be no number at all, such as 1-2; is_number then turns it down and no patch is
      // made.
      std::size_t end = i;
      while (end < n && (is_digit(body[end]) || body[end] == '-' || body[end] == '+' ||
                         body[end] == '.' || body[end] == 'e' || body[end] == 'E')) {
        ++end;
      }
      if (parser_refuses_number(body.substr(i, end - i))) patches.push_back({Patch::Number, i});
      i = end;
    } else {
      ++i;
    }
  }
  return patches;
}

std::string apply_patches(std::string_view body, const std::vector<Patch>& patches) {
  std::string text(body);
  for (const Patch& patch : patches) {
    if (patch.kind == Patch::Number) {
      // 1e400 first becomes 10000, then 0e000. A patched number has at least five characters, so
      // the byte after the first exists.
      std::size_t end = patch.offset + 1;
      while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                   text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
        text[end++] = '0';
      }
      text[patch.offset] = '0';
      text[patch.offset + 1] = 'e';
    } else {
      text.replace(patch.offset, 6, "\\uFFFD");
    }
  }
  return text;
}

}  // namespace talvor::text::strict::internal
