#pragma once

#include <string>
#include <string_view>

namespace talvor::app {

// What --help prints.
inline constexpr std::string_view HELP_TEXT =
    "Usage: talvor-launcher [COMMAND [OPTIONS]]\n"
    "\n"
#ifdef _WIN32
    "Talvor alpha launcher. This build has no window yet: use the commands below.\n"
#else
    "Talvor alpha launcher. Without a command it opens the launcher window.\n"
#endif
    "\n"
    "Commands:\n"
    "  status          Print the status report as one line of JSON\n"
    "  set-invite-key  Store the invite key, read as one line from standard input\n"
    "  update          Bring the game to the granted version, then print the status report\n"
    "  play            Start the installed game\n"
    "  prune [--keep N]\n"
    "                  Remove every game version but the installed one (and the N\n"
    "                  newest others), printing the space freed\n"
    "  uninstall-game [--yes] [--forget-key]\n"
    "                  Remove the installed game, its versions, downloads and Wine\n"
    "                  prefix; the invite key stays unless --forget-key. Asks first;\n"
    "                  --yes does not (needed without a terminal)\n"
    "\n"
    "Options:\n"
    "  -h, --help      Print this help\n"
    "  -V, --version   Print the launcher's version\n"
    "\n"
    "Environment:\n"
    "  TALVOR_GATE_URL  Gate server address (replaces the built-in one)\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed (its error is the last\n"
    "line on standard error), 2 for a usage error.\n";

// The commands, by the word that names each on the command line and the
// dispatcher's name for it.
enum class Subcommand { Status, SetInviteKey, Update, Play, Prune, UninstallGame };

struct CommandName {
  std::string_view word;
  Subcommand subcommand;
  std::string_view dispatched;
};

inline constexpr CommandName COMMANDS[] = {
    {"status", Subcommand::Status, "get_status"},
    {"set-invite-key", Subcommand::SetInviteKey, "set_invite_key"},
    {"update", Subcommand::Update, "update"},
    {"play", Subcommand::Play, "play"},
    // Run here, not through the dispatcher: the page has no such commands.
    {"prune", Subcommand::Prune, ""},
    {"uninstall-game", Subcommand::UninstallGame, ""},
};

const CommandName* find_command(std::string_view word);

// The usage error for a word that names no command: the command it most
// likely meant, else the list of commands.
std::string unknown_command(std::string_view word);

}  // namespace talvor::app
