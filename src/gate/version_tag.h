#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvor::gate {

// True exactly when tag `a` orders strictly after tag `b`. Total; never fails.
bool is_newer(std::string_view a, std::string_view b);

// A tag that does not match v?[0-9][0-9.]*.
struct InvalidVersionTag {
  // The tag written as a double-quoted string.
  std::string quoted_tag;

  std::string text() const {
    return "version tag " + quoted_tag + " is not a valid version (expected v?[0-9][0-9.]*)";
  }
};

// Succeeds when `tag` matches v?[0-9][0-9.]*.
std::expected<void, InvalidVersionTag> check_version_tag(std::string_view tag);

}  // namespace talvor::gate
