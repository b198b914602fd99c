/*
 * Runs the two removal subcommands in one order: open the data directory, obtain its lock or give
 * up, build a plan, then remove what the plan lists. The plan is made under the same lock as the
 * removal, so what is announced or asked about is what the removal is given. Progress goes to
 * standard output through a callback as items are removed, while the question and the failures go
 * to standard error. Both runs finish through one helper that turns the outcome into the exit
 * status.
 */
#include "cli/maintenance_runs.h"

#include "app/data_dir.h"
#include "app/invite_key.h"
#include "app/maintenance.h"
#include "app/terminal_text.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "game/wine_launch.h"
#include "platform/file_io.h"
#include "platform/terminal.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::app {
namespace {

void say(std::string_view line) {
  print(stdout, terminal_safe(line) + "\n");
}

std::string removed_line(const Removed& removed) {
  return "removed " + removed.name + " (" + format_size(removed.bytes) + ")";
}

// The end of a removal run: the space it gave back, then its failure, if any.
int finish_removal(const RemovalOutcome& outcome) {
  // Printed before the failure is looked at, so a run that stopped partway still tells how much it
  // freed; command_failed then supplies status 1.
  say("freed " + format_size(outcome.freed));
  if (outcome.failure) return command_failed(*outcome.failure);
  return 0;
}

}  // namespace

int run_prune(const Context& context, const MaintenanceOptions& options) {
  const auto dir = create_data_dir(context.data_dir);
  if (!dir) return command_failed(dir.error());
  // Stays in scope until the function returns, so planning and removing share it.
  const auto held = try_lock_data_dir(*dir);
  if (!held) return command_failed(held.error());
  const auto plan = plan_prune(*dir, options.keep);
  if (!plan) return command_failed(plan.error());

  for (const std::string& name : plan->installed) say("keeping versions/" + name + " (installed)");
  for (const std::string& name : plan->kept) say("keeping versions/" + name);
  // An empty plan is a success with status 0, and no "freed" line appears.
  if (plan->removed.empty()) {
    say("nothing to remove");
    if (const auto left = left_line(plan->left)) say(*left);
    return 0;
  }
  const RemovalOutcome outcome =
      prune_versions(*dir, *plan, [](const Removed& removed) { say(removed_line(removed)); });
  if (const auto left = left_line(plan->left)) say(*left);
  return finish_removal(outcome);
}

namespace {

// One line from standard input (a terminal), without its line break.
std::string read_answer() {
  const platform::NativeHandle input = platform::standard_handle(platform::StandardStream::Input);
  std::string line;
  char c = 0;
  // Reads byte by byte so that nothing after the line break is consumed. A read error or the end
  // of input also ends the line; with nothing typed the answer is empty, which counts as a
  // refusal.
  for (;;) {
    const auto got = platform::read_some(input, &c, 1);
    if (!got || *got == 0 || c == '\n') break;
    line += c;
  }
  // A line ending in \r\n leaves the \r behind: "yes\r\n" becomes "yes".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Only "y" and "yes" agree, in any ASCII case and with white space around them, so " YES " passes.
// Everything else, an empty answer included, means no, as the [y/N] prompt promises.
bool confirmed(std::string_view answer) {
  std::string folded = trim_white_space(answer);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == "y" || folded == "yes";
}

}  // namespace

int run_uninstall_game(const Context& context, const MaintenanceOptions& options) {
  const auto dir = create_data_dir(context.data_dir);
  if (!dir) return command_failed(dir.error());
  const auto held = try_lock_data_dir(*dir);
  if (!held) return command_failed(held.error());

  const std::vector<std::string> plan = plan_uninstall(*dir, {.forget_key = options.forget_key});
  // With an empty plan there is nothing to agree to, so neither a terminal nor --yes is needed.
  if (!plan.empty() && !options.yes) {
    if (!platform::is_terminal(platform::StandardStream::Input)) {
      return command_failed(
          "nothing removed: uninstall-game asks first, and standard input is no terminal; add "
          "--yes to remove without asking");
    }
    std::string question = "This removes from " + terminal_safe(platform::utf8_of(*dir)) + ":\n";
    for (const std::string& name : plan) {
      // A folder's contents are listed on their own lines.
      if (name == "versions") continue;
      question += "  " + terminal_safe(name) + "\n";
    }
    if (!options.forget_key) question += "The invite key stays (--forget-key removes it too).\n";
    question += "Remove them? [y/N] ";
    print(stderr, question);
    const std::string answer = read_answer();
    // At a terminal the echo of the answer ends the question's line.
    if (!platform::is_terminal(platform::StandardStream::Error)) print(stderr, "\n");
    // A refusal ends with status 1, so a caller can tell it from a finished removal.
    if (!confirmed(answer)) return command_failed("nothing removed");
  }
  if (plan.empty()) say("nothing to remove");

  int status = 0;
  if (!plan.empty()) {
    const RemovalOutcome outcome =
        uninstall_game(*dir, plan, [](const Removed& removed) { say(removed_line(removed)); });
    // Looked up after the removal, so the line describes what is in the directory now.
    if (const auto left = left_line(foreign_versions_entries(*dir))) say(*left);
    status = finish_removal(outcome);
  } else if (const auto left = left_line(foreign_versions_entries(*dir))) {
    say(*left);
  }
#ifndef _WIN32
  if (status == 0 && context.wine.prefix) {
    // A prefix the player named is theirs: it may serve other programs too.
    const std::filesystem::path own = *dir / "wine";
    const std::filesystem::path named = wine_prefix(*dir, context.wine);
    // Compares the paths as text, without touching the disk: /d/x/../wine equals /d/wine, but a
    // symbolic link to the same folder counts as different.
    if (named.lexically_normal() != own.lexically_normal()) {
      say("the Wine prefix " + platform::utf8_of(named) +
          " named by TALVOR_WINEPREFIX is left in place");
    }
  }
#endif
  return status;
}

}  // namespace talvor::app
