#include "cli/cli.h"

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/fault_text.h"
#include "app/terminal_text.h"
#include "app/wire_records.h"
#include "cli/help.h"
#include "cli/key_input.h"
#include "cli/launch_mode.h"
#include "cli/maintenance_runs.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "gate/wire_records.h"
#include "platform/environment.h"
#include "platform/terminal.h"
#include "runtime/op_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::app {
namespace {

constexpr std::string_view PROGRAM = "talvor-launcher";

}  // namespace

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

namespace {

// Arguments are never echoed back: a player who typed the invite key on the
// command line should not find it repeated on the screen. The one exception
// is a word that is evidently a mistyped command, named with its correction.
int usage_error(std::string_view message) {
  return print_usage_error(message);
}

// The command line to run next, for the failures that have one. Shown only
// to a person at a terminal: a script keeps the failure's text as the last
// line, as it always was.
std::optional<std::string_view> next_step(std::string_view failure) {
  if (failure == NO_INVITE_KEY_STORED) return "run: talvor-launcher set-invite-key";
  if (failure == gate::INVITE_KEY_REJECTED) {
    return "run: talvor-launcher set-invite-key (to store another key)";
  }
  if (failure == NO_VERSION_INSTALLED) return "run: talvor-launcher update";
  return std::nullopt;
}

}  // namespace

int command_failed(std::string_view text) {
  std::string lines = terminal_safe(text) + "\n";
  if (const auto hint = next_step(text);
      hint && platform::is_terminal(platform::StandardStream::Error)) {
    lines += std::string(*hint) + "\n";
  }
  print(stderr, lines);
  return 1;
}

int print_usage_error(std::string_view message) {
  print(stderr, std::string(PROGRAM) + ": " + std::string(message) + "\n" + "Try '" +
                    std::string(PROGRAM) + " --help' for more information.\n");
  return 2;
}

namespace {

int run_command(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string_view first = argv[1];
  if (is_help(first)) {
    print(stdout, HELP_TEXT);
    return 0;
  }
  if (is_version(first)) {
    print(stdout, std::string(PROGRAM) + " " + std::string(LAUNCHER_VERSION) + "\n");
    return 0;
  }
  const CommandName* command = find_command(first);
  if (command == nullptr) return usage_error(unknown_command(first));

  if (command->subcommand == Subcommand::Prune ||
      command->subcommand == Subcommand::UninstallGame) {
    const auto options = parse_maintenance_options(command->subcommand, argc, argv);
    if (!options) return usage_error(options.error());
    const Context context = resolve_context(platform::process_environment());
    return command->subcommand == Subcommand::Prune ? run_prune(context, *options)
                                                    : run_uninstall_game(context, *options);
  }

  if (argc > 2) {
    if (command->subcommand == Subcommand::SetInviteKey) {
      return usage_error(
          "`set-invite-key` takes no arguments: it reads the key from standard input");
    }
    return usage_error("`" + std::string(command->word) + "` takes no arguments");
  }

  std::string args = "{}";
  if (command->subcommand == Subcommand::SetInviteKey) {
    auto key = read_invite_key_input();
    if (!key) return command_failed(key.error());
    args = key_arguments(*key);
    scrub(*key);
  }

  runtime::OpLock lock;
  lock.set_other_process_notice(
      [] { print(stderr, "waiting for another launcher to finish with this data folder\n"); });
  TerminalProgress progress(command->subcommand == Subcommand::Update &&
                            platform::is_terminal(platform::StandardStream::Error));
  const Context context = resolve_context(platform::process_environment());
  Dispatcher dispatcher(context, lock, progress);

  // The reply arrives on a worker thread; this thread only waits for it.
  std::promise<CommandOutcome> replied;
  std::future<CommandOutcome> reply = replied.get_future();
  dispatcher.dispatch(command->dispatched, args, [&replied](CommandOutcome outcome) {
    replied.set_value(std::move(outcome));
  });
  scrub(args);
  const CommandOutcome outcome = reply.get();
  progress.finish();

  if (!outcome.ok) return command_failed(outcome.payload);
  if (command->subcommand == Subcommand::Status || command->subcommand == Subcommand::Update) {
    print(stdout, json_terminal_safe(outcome.payload) + "\n");
    if (std::ferror(stdout)) {
      return command_failed("cannot write to standard output: " +
                            std::string(std::strerror(errno)));
    }
  }
  return 0;
}

}  // namespace

// A failure that escapes a command (memory that ran out, a file call that
// threw) ends it with its text and status 1, never with an abort.
int run_command_line(int argc, char** argv) {
  try {
    return run_command(argc, argv);
  } catch (const std::exception& fault) {
    return command_failed(fault_text(fault));
  }
}

}  // namespace talvor::app
