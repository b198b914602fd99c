#pragma once

// Versions the tests need relative to the launcher under test, from the build
// information rather than written out, so a new launcher version changes no
// test.

#include "build_info.h"

#include <string>

namespace talvor::test {

inline const std::string kLauncherVersion{build_info::launcher_version};

// A tag the launcher orders after its own: the same with one more component.
inline const std::string kNewerLauncherVersion = kLauncherVersion + ".1";

}  // namespace talvor::test
