#include "gate/version_tag.h"

#include "text/debug_quote.h"

#include <cstdint>
#include <limits>

namespace talvor::gate {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One piece between dots as an ordering component: digits with at most one
// leading plus sign that fit in 64 bits; anything else counts as 0.
std::uint64_t component_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : piece) {
    if (!is_digit(c)) return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Walks the components of a tag without building a list: any number of
// leading lowercase v are dropped, then every dot separates two pieces.
class Components {
 public:
  explicit Components(std::string_view tag) : rest_(tag) {
    while (!rest_.empty() && rest_.front() == 'v') rest_.remove_prefix(1);
  }

  bool done() const { return done_; }

  std::uint64_t next() {
    const auto dot = rest_.find('.');
    const auto piece = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(dot + 1);
    }
    return component_value(piece);
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

bool is_newer(std::string_view a, std::string_view b) {
  Components left(a), right(b);
  while (!left.done() && !right.done()) {
    const auto x = left.next();
    const auto y = right.next();
    if (x != y) return x > y;
  }
  // Equal so far: the longer sequence is the newer one.
  return !left.done();
}

std::expected<void, InvalidVersionTag> check_version_tag(std::string_view tag) {
  std::string_view rest = tag;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  bool ok = !rest.empty() && is_digit(rest.front());
  for (char c : rest) ok = ok && (is_digit(c) || c == '.');
  if (ok) return {};
  return std::unexpected(InvalidVersionTag{text::debug_quote(tag)});
}

}  // namespace talvor::gate
