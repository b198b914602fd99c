/*
 * Copies the process's environ array into a map, skipping entries without '='.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstring>

namespace talvor::platform {

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) continue;
    // The first '=' splits, so "A=b=c" gives A the value "b=c"; emplace keeps an earlier
    // duplicate.
    env.emplace(std::string(text, equals), std::string(equals + 1));
  }
  return env;
}

}  // namespace talvor::platform
