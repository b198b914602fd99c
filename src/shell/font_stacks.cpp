// The font stacks and weights a stylesheet declares, read from its text
// alone: the same for every web engine.

#include "shell/font_stacks.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace talvor::shell {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `pos` (the first '-' of a custom property name) starts a
// declaration, rather than sitting inside a value such as var(--font-sans).
bool starts_declaration(std::string_view css, std::size_t pos) {
  if (pos == 0) return true;
  const char before = css[pos - 1];
  return before == '{' || before == ';' || is_space(before);
}

// The value of the declaration whose ':' is at `colon`: up to the ';' or '}'
// that ends it, outside quotes. Also returns where it ends; npos when the
// style sheet ends first.
std::pair<std::string_view, std::size_t> declaration_value(std::string_view css,
                                                           std::size_t colon) {
  char quote = 0;
  for (std::size_t i = colon + 1; i < css.size(); ++i) {
    const char c = css[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' || c == '}') {
      return {trim(css.substr(colon + 1, i - colon - 1)), i};
    }
  }
  return {{}, std::string_view::npos};
}

// A plain list of family names: quoted strings without escapes, or runs of
// identifiers (joined by single spaces, as CSS reads them).
std::optional<std::vector<std::string>> split_families(std::string_view value) {
  std::vector<std::string> families;
  std::size_t i = 0;
  while (true) {
    while (i < value.size() && is_space(value[i])) ++i;
    if (i == value.size()) return std::nullopt;  // empty list or trailing comma
    std::string name;
    if (value[i] == '"' || value[i] == '\'') {
      const std::size_t close = value.find(value[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      name = value.substr(i + 1, close - i - 1);
      if (name.empty() || name.find('\\') != std::string::npos) return std::nullopt;
      i = close + 1;
    } else {
      const std::size_t end = std::min(value.find(',', i), value.size());
      bool in_space = false;
      for (char c : trim(value.substr(i, end - i))) {
        if (is_space(c)) {
          in_space = true;
          continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
          return std::nullopt;
        }
        if (in_space) name += ' ';
        in_space = false;
        name += c;
      }
      if (name.empty()) return std::nullopt;
      i = end;
    }
    families.push_back(std::move(name));
    while (i < value.size() && is_space(value[i])) ++i;
    if (i == value.size()) return families;
    if (value[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

std::vector<FontStack> declared_font_stacks(std::string_view css) {
  constexpr std::string_view kPrefix = "--font-";
  std::vector<FontStack> stacks;
  std::size_t pos = 0;
  while ((pos = css.find(kPrefix, pos)) != std::string_view::npos) {
    const std::size_t start = pos;
    pos += kPrefix.size();
    if (!starts_declaration(css, start)) continue;
    std::size_t name_end = pos;
    while (name_end < css.size() && css[name_end] >= 'a' && css[name_end] <= 'z') ++name_end;
    if (name_end == pos || name_end >= css.size() || css[name_end] != ':') continue;
    const auto [value, end] = declaration_value(css, name_end);
    if (end == std::string_view::npos) break;
    pos = end;
    const std::string property(css.substr(start, name_end - start));
    if (std::any_of(stacks.begin(), stacks.end(),
                    [&](const FontStack& stack) { return stack.property == property; })) {
      continue;
    }
    if (auto families = split_families(value)) {
      stacks.push_back({property, std::string(value), std::move(*families)});
    }
  }
  return stacks;
}

std::vector<int> declared_font_weights(std::string_view css) {
  constexpr std::string_view kPrefix = "--font-weight-";
  std::vector<int> weights{400, 700};
  std::size_t pos = 0;
  while ((pos = css.find(kPrefix, pos)) != std::string_view::npos) {
    const std::size_t start = pos;
    pos += kPrefix.size();
    if (!starts_declaration(css, start)) continue;
    const std::size_t colon = css.find(':', pos);
    if (colon == std::string_view::npos) break;
    const auto [value, end] = declaration_value(css, colon);
    if (end == std::string_view::npos) break;
    pos = end;
    if (value.empty() || value.size() > 4 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int weight = std::stoi(std::string(value));
    if (weight >= 1 && weight <= 1000) weights.push_back(weight);
  }
  std::sort(weights.begin(), weights.end());
  weights.erase(std::unique(weights.begin(), weights.end()), weights.end());
  return weights;
}

}  // namespace talvor::shell
