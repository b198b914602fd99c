/*
 * Checks version tags and turns them into numbers, so that 1.10 sorts above 1.9.
 */
#include "version_order.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace talvor::gate_server {

bool is_version_tag(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  // Ensures a digit comes first, so "v" and ".1" fail while "1..2" passes.
  if (tag.empty() || tag.front() < '0' || tag.front() > '9') return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::vector<std::uint64_t> version_components(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = tag.find('.');
    std::string_view piece = tag.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Clears a partly read piece as well: "1.2x.3" gives {1, 0, 3}.
    if (ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    out.push_back(value);
    // Tested after the push, so "1." gives {1, 0}.
    if (dot == std::string_view::npos) break;
    tag.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace talvor::gate_server
