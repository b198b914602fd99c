/*
 * Judges archive names and link targets by their text alone, without touching the file system.
 * Both checks reject NUL bytes and root or drive prefixes, then walk the components; a name comes
 * back normalized, while a target only gets a verdict.
 */
#include "install/zip_names.h"

#include <cstddef>
#include <vector>

namespace talvor::install {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool has_root_or_drive(std::string_view s) {
  if (s.empty()) return false;
  if (is_separator(s.front())) return true;
  const auto c = static_cast<unsigned char>(s[0]);
  // A drive prefix counts even without a separator after it, so "C:x" is refused too.
  return s.size() >= 2 && s[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

// Empty pieces are passed on as well, from doubled or trailing separators or an empty input, so
// callbacks must skip them.
template <class F>
void for_each_component(std::string_view s, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_separator(s[i])) {
      f(s.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

std::optional<std::string> contained_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || has_root_or_drive(name)) return std::nullopt;
  std::vector<std::string_view> parts;
  bool escapes = false;
  for_each_component(name, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      // "a/../b" becomes "b", but in "a/../../b" the second ".." finds nothing to pop, which
      // refuses the whole name.
      if (parts.empty())
        escapes = true;
      else
        parts.pop_back();
      return;
    }
    parts.push_back(part);
  });
  if (escapes) return std::nullopt;
  std::string path;
  for (auto part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

bool is_contained_link_target(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos || has_root_or_drive(target))
    return false;
  // Depth of the directory that holds the link.
  std::size_t depth = 0;
  // For "a/b/link" the depth is 2: "../../x" passes, "../../../x" does not.
  for (char c : link_path)
    if (c == '/') ++depth;
  std::size_t climbs = 0;
  bool descended = false;
  bool ok = true;
  for_each_component(target, [&](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part == "..") {
      // Once the target has gone down through a name, that name may itself be
      // a link, so a later ".." could land anywhere: refuse it.
      if (descended || ++climbs > depth) ok = false;
      return;
    }
    descended = true;
  });
  return ok;
}

}  // namespace talvor::install
