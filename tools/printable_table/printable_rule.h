// Which code points messages show as they are, stated in terms of Unicode
// properties. The generator writes the launcher's table from this rule and
// the table test checks the committed table against it.
#pragma once

#include <unicode/uchar.h>

inline bool printable_by_icu(UChar32 c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if (c < 0xA0) return false;  // C0, DEL and C1 controls
  // A combining mark on its own would attach to the quote or the previous
  // character and vanish from sight.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (static_cast<UCharCategory>(u_charType(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}
