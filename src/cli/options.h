#pragma once

#include "cli/help.h"

#include <cstddef>
#include <expected>
#include <string>

namespace talvor::app {

// The options of prune and uninstall-game.
struct MaintenanceOptions {
  std::size_t keep = 0;
  bool yes = false;
  bool forget_key = false;
};

// The options after the command word of prune or uninstall-game.
std::expected<MaintenanceOptions, std::string> parse_maintenance_options(Subcommand subcommand,
                                                                         int argc, char** argv);

}  // namespace talvor::app
