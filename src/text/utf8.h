#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvor::text {

// One character read from UTF-8 bytes.
struct Decoded {
  // U+FFFD when the bytes there are not well-formed.
  char32_t code_point;
  // Bytes used: the whole sequence, or for an ill-formed one its longest
  // prefix that could have started a character (at least one byte), the unit
  // that one U+FFFD replaces. Every byte of a text is accounted for once.
  std::size_t length;
  bool valid;
};

// Reads the character at the start of `bytes`, which must not be empty.
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes with each ill-formed part replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends `cp` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace talvor::text
