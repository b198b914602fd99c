#pragma once

#include "app/context.h"
#include "cli/options.h"

namespace talvor::app {

// prune and uninstall-game, run here rather than through the dispatcher:
// the page has no such commands. Each returns the exit status.
int run_prune(const Context& context, const MaintenanceOptions& options);
int run_uninstall_game(const Context& context, const MaintenanceOptions& options);

}  // namespace talvor::app
