#pragma once

#include "install/install_error.h"

#include <expected>
#include <string_view>

namespace talvor::gate {

// True exactly when tag `a` orders strictly after tag `b`. Total; never fails.
bool is_newer(std::string_view a, std::string_view b);

// Succeeds when `tag` matches v?[0-9][0-9.]*; otherwise an InstallError of
// kind InvalidVersionTag carrying the tag as a double-quoted string.
std::expected<void, install::InstallError> check_version_tag(std::string_view tag);

}  // namespace talvor::gate
