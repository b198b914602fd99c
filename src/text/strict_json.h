#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>

// What the parts of the strict reader share: how the JSON library is asked to
// parse, the character classes of JSON text and a failure not yet placed on a
// line.
namespace talvor::text::strict::internal {

// Every body nests as deep as it likes without touching the call stack
// (iterative parsing), strings must be UTF-8, numbers arrive as their text
// (converted here, exactly), and the reader stops after the value so that what
// follows is ours to judge.
inline constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Failure {
  std::string description;
  std::size_t offset;  // byte index in the body, body size for the end of it
};

}  // namespace talvor::text::strict::internal
