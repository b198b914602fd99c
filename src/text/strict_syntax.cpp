/*
 * Words a parse error by its code and by the bytes around its offset. describe picks the case and
 * hands the unclear ones to the helpers, while read_record also calls trailing and lone_surrogate
 * directly. The offsets index the body given to the constructor, which must outlive the object
 * because it is held as a view.
 */
#include "text/strict_syntax.h"

#include <algorithm>
#include <string_view>

namespace talvor::text::strict::internal {

Failure SyntaxProblem::describe(rapidjson::ParseErrorCode code, std::size_t offset) const {
  using namespace rapidjson;
  // Tested ahead of the reads of body_[offset] below, which would otherwise run past the end.
  const bool eof = offset >= body_.size();
  switch (code) {
    case kParseErrorDocumentEmpty:
      return {eof ? "EOF while parsing a value" : "expected value", offset};
    case kParseErrorDocumentRootNotSingular:
      return trailing(offset);
    case kParseErrorValueInvalid:
      return eof ? Failure{"EOF while parsing a value", offset} : invalid_value(offset);
    case kParseErrorObjectMissName:
      if (eof) return {"EOF while parsing an object", offset};
      // In {"a":1,} the parser wants a key and meets the brace, so the comma before it is the
      // mistake to name.
      if (body_[offset] == '}' && after_comma(offset)) return {"trailing comma", offset};
      return {"key must be a string", offset};
    case kParseErrorObjectMissColon:
      return {eof ? "EOF while parsing an object" : "expected `:`", offset};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      if (eof) return {"EOF while parsing an object", offset};
      // For {"a":01} the parser takes 0 as the value and stops at the 1, where it misses a comma.
      if (leading_zero(offset)) return {"invalid number", offset};
      return {"expected `,` or `}`", offset};
    case kParseErrorArrayMissCommaOrSquareBracket:
      if (eof) return {"EOF while parsing a list", offset};
      if (leading_zero(offset)) return {"invalid number", offset};
      return {"expected `,` or `]`", offset};
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return bad_hex(offset);
    case kParseErrorStringUnicodeSurrogateInvalid:
      return lone_surrogate(offset);
    case kParseErrorStringEscapeInvalid:
      // The offset is either the backslash of a bad escape or a raw
      // control character.
      if (!eof && body_[offset] == '\\') {
        // A backslash as the last byte is an unfinished string, not a bad escape.
        if (offset + 1 >= body_.size()) return {"EOF while parsing a string", body_.size()};
        return {"invalid escape", offset + 1};
      }
      return {"control character (\\u0000-\\u001F) found while parsing a string", offset};
    case kParseErrorStringMissQuotationMark:
      if (eof) return {"EOF while parsing a string", offset};
      return {"control character (\\u0000-\\u001F) found while parsing a string", offset};
    case kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", offset};
    case kParseErrorNumberTooBig:
      return {"number out of range", offset};
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return {eof ? "EOF while parsing a value" : "invalid number", offset};
    default:
      return {eof ? "EOF while parsing a value" : "expected value", offset};
  }
}

Failure SyntaxProblem::trailing(std::size_t offset) const {
  if (leading_zero(offset)) return {"invalid number", offset};
  return {"trailing characters", offset};
}

Failure SyntaxProblem::lone_surrogate(std::size_t offset) const {
  const std::size_t p = offset + 6;
  if (p >= body_.size()) return {"EOF while parsing a string", body_.size()};
  if (body_[p] != '\\') return {"lone leading surrogate in hex escape", p};
  if (p + 1 >= body_.size()) return {"EOF while parsing a string", body_.size()};
  if (body_[p + 1] != 'u') return {"lone leading surrogate in hex escape", p + 1};
  return {"lone leading surrogate in hex escape", std::min(p + 5, body_.size() - 1)};
}

bool SyntaxProblem::leading_zero(std::size_t offset) const {
  // One byte back is enough: the parser takes the digits of 10 together and stops in front of a
  // digit just after a leading 0.
  return offset > 0 && offset < body_.size() && is_digit(body_[offset]) && body_[offset - 1] == '0';
}

// Looks back past white space, so a comma on an earlier line is found; false when the start of the
// body comes first.
bool SyntaxProblem::after_comma(std::size_t offset) const {
  while (offset > 0) {
    const char c = body_[--offset];
    if (!is_space(c)) return c == ',';
  }
  return false;
}

Failure SyntaxProblem::invalid_value(std::size_t offset) const {
  // Inside a literal such as `tru` or `nul`?
  std::size_t start = offset;
  while (start > 0 && body_[start - 1] >= 'a' && body_[start - 1] <= 'z') --start;
  // For nulx the offset is at the x and the word before it is nul, the beginning of null. Letters
  // that begin no literal fall through to the tests below.
  if (start < offset) {
    const auto word = body_.substr(start, offset - start);
    for (std::string_view literal : {"null", "true", "false"}) {
      if (literal.starts_with(word)) return {"expected ident", offset};
    }
  }
  if (offset > 0 && body_[offset - 1] == '-') return {"invalid number", offset};
  // Reading this byte relies on describe, which calls here with an offset inside the body.
  if (body_[offset] == ']' && after_comma(offset)) return {"trailing comma", offset};
  return {"expected value", offset};
}

Failure SyntaxProblem::bad_hex(std::size_t offset) const {
  std::size_t p = offset + 2;
  for (int half = 0; half < 2; ++half, p += 2) {
    for (int k = 0; k < 4; ++k, ++p) {
      if (p >= body_.size()) return {"EOF while parsing a string", body_.size()};
      if (!is_hex(body_[p])) return {"invalid escape", p};
    }
  }
  return {"invalid escape", offset};
}

}  // namespace talvor::text::strict::internal
