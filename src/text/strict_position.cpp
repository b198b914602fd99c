/*
 * Turns a byte offset into a line and column by counting line breaks before it and characters
 * since the last one.
 */
#include "text/strict_position.h"

#include <algorithm>
#include <utility>

namespace talvor::text::strict::internal {

Problem locate(std::string_view body, Failure failure) {
  const std::size_t offset = std::min(failure.offset, body.size());
  const auto before = body.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line_end = std::min(offset + 1, body.size());
  std::size_t column = 0;
  for (std::size_t i = line_start; i < line_end; ++i) {
    // Count UTF-8 lead bytes only, so a character is one column.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++column;
  }
  return Problem{std::move(failure.description), line, column};
}

}  // namespace talvor::text::strict::internal
