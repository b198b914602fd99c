#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Two things that are well-formed JSON make the parser give up at once: a
// number beyond a double's range (1e400, an integer of 400 digits) and a \u
// escape of half a surrogate pair ("\uD800"). Members with other keys are
// skipped whatever their value, so before parsing each of them is replaced by
// text of the same length that the parser takes (0e000…, \uFFFD), and the
// record filler refuses the replaced value only where a known member reads it,
// with the text the parser would have given. Positions stay the same
// throughout.
namespace talvor::text::strict::internal {

struct Patch {
  enum Kind { Number, HighSurrogate, LowSurrogate };
  Kind kind;
  std::size_t offset;  // first byte of the number or the escape's backslash
};

// Finds the values to replace, in body order. Outside strings only numbers
// matter; inside them only escapes. Where the body is no valid JSON the
// parser stops at the first fault, which no replacement moves or hides.
std::vector<Patch> find_patches(std::string_view body);

std::string apply_patches(std::string_view body, const std::vector<Patch>& patches);

}  // namespace talvor::text::strict::internal
