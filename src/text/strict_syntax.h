#pragma once

#include "text/strict_json.h"

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string_view>

namespace talvor::text::strict::internal {

// The parser's complaint about the text itself, put in the words a strict
// JSON reader uses. The parser names the kind of problem and an offset; what
// it found there tells the cases apart (the end of the body, a NUL byte and
// the characters around it).
class SyntaxProblem {
 public:
  explicit SyntaxProblem(std::string_view body) : body_(body) {}

  Failure describe(rapidjson::ParseErrorCode code, std::size_t offset) const;

  // Something other than white space after the value, from `offset` on.
  Failure trailing(std::size_t offset) const;

  // `offset` is the backslash of a high surrogate escape that has no low
  // surrogate escape after it.
  Failure lone_surrogate(std::size_t offset) const;

 private:
  // A digit right after a number's leading 0: 01 is no number.
  bool leading_zero(std::size_t offset) const;
  bool after_comma(std::size_t offset) const;
  Failure invalid_value(std::size_t offset) const;
  // `offset` is the backslash of a \u escape (or of the first half of a
  // surrogate pair); find the character that is not a hex digit.
  Failure bad_hex(std::size_t offset) const;

  std::string_view body_;
};

}  // namespace talvor::text::strict::internal
