/*
 * Turns the words after prune or uninstall-game into a MaintenanceOptions, or into the text of a
 * usage error at the first word that does not fit.
 */
#include "cli/options.h"

#include <optional>
#include <string_view>

namespace talvor::app {
namespace {

// A count of versions: digits only.
std::optional<std::size_t> parse_count(std::string_view text) {
  // Six digits at most keep the value at or below 999999, so the sum below cannot overflow. "12"
  // runs 0, 1, 12.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

std::expected<MaintenanceOptions, std::string> parse_maintenance_options(Subcommand subcommand,
                                                                         int argc, char** argv) {
  MaintenanceOptions options;
  // Starts at 2, past the program name and the subcommand word.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (subcommand == Subcommand::Prune) {
      std::optional<std::string_view> count;
      if (arg == "--keep") {
        // Takes the next word whatever it is, so "--keep --yes" fails in parse_count. As the last
        // word, --keep leaves count empty and meets the same error.
        if (i + 1 < argc) count = argv[++i];
      } else if (arg.starts_with("--keep=")) {
        count = arg.substr(7);
      } else {
        return std::unexpected(std::string("`prune` takes one option: --keep N"));
      }
      const auto value = count ? parse_count(*count) : std::nullopt;
      if (!value) {
        return std::unexpected(
            std::string("--keep takes how many other versions to keep, such as --keep 1"));
      }
      // A repeated --keep overwrites the earlier one.
      options.keep = *value;
    } else if (arg == "--yes") {
      options.yes = true;
    } else if (arg == "--forget-key") {
      options.forget_key = true;
    } else {
      return std::unexpected(
          std::string("`uninstall-game` takes the options --yes and --forget-key"));
    }
  }
  return options;
}

}  // namespace talvor::app
