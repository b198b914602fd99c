#pragma once

// The options the window's web engine reads from the process environment.
// Header-only: the launcher executable sets them before it loads the window
// module, because loading the engine's libraries already starts a thread of
// theirs, and the environment may only change while no other thread can read
// it.

#include <stdlib.h>

namespace talvor::shell {

// The page is our own and small: it runs briefly at start and then waits for
// events, so the engine's JIT compilers would gain it nothing and cost about
// 5 MiB across the window's process and the web process. An engine that
// writes no machine code at run time also leaves less to attack through the
// texts the gate sends for the page to show. The web process inherits the
// option; a value the user set (to debug the engine) is kept.
inline constexpr const char* ENGINE_OPTIONS[][2] = {{"JSC_useJIT", "false"}};

inline void set_engine_options() {
  for (const auto& option : ENGINE_OPTIONS) ::setenv(option[0], option[1], 0);
}

}  // namespace talvor::shell
