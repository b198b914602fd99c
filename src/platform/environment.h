#pragma once

#include <functional>
#include <map>
#include <string>

namespace talvor::platform {

// Environment variables by name. The launcher reads its own once, at start-up,
// and hands the settings it derives from them down; nothing below the entry
// points looks at the process environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// A copy of this process's environment; where a name appears twice, the first
// value counts, as for getenv.
Environment process_environment();

}  // namespace talvor::platform
