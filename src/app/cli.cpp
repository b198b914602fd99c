/*
 * Runs one launcher command from the terminal and turns its result into an exit status. The first
 * argument is looked up in a table that gives the dispatcher's name for it; the dispatcher then
 * answers from a worker thread through a promise, on which the calling thread blocks. Reports go
 * to standard output, while prompts, notices and errors go to standard error, so the output can be
 * piped. The invite key travels from standard input through a JSON string, and those two strings
 * are wiped once handed on. A separate check tells whether a URL is plain HTTP to this same
 * machine.
 */
#include "app/cli.h"

#include "app/cli_progress.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/launch_mode.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/secret.h"
#include "platform/terminal.h"
#include "runtime/op_lock.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>

namespace talvor::app {
namespace {

constexpr std::string_view PROGRAM = "talvor-launcher";

// The command words are repeated by hand from COMMANDS, so a new command has to be added in both
// places.
constexpr std::string_view HELP_TEXT =
    "Usage: talvor-launcher [COMMAND]\n"
    "\n"
#ifdef _WIN32
    "Talvor alpha launcher. This build has no window yet: use the commands below.\n"
#else
    "Talvor alpha launcher. Without a command it opens the launcher window.\n"
#endif
    "\n"
    "Commands:\n"
    "  status          Print the status report as one line of JSON\n"
    "  set-invite-key  Store the invite key, read from standard input\n"
    "  update          Bring the game to the granted version, then print the status report\n"
    "  play            Start the installed game\n"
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

enum class Subcommand { Status, SetInviteKey, Update, Play };

struct CommandName {
  std::string_view word;
  Subcommand subcommand;
  // The name Dispatcher::dispatch compares against, which can differ from the typed word:
  // `set-invite-key` becomes `set_invite_key`.
  std::string_view dispatched;
};

// Each dispatched name must be one the dispatcher knows: for any other it returns false without
// replying, and run_command_line would wait forever.
constexpr CommandName COMMANDS[] = {
    {"status", Subcommand::Status, "get_status"},
    {"set-invite-key", Subcommand::SetInviteKey, "set_invite_key"},
    {"update", Subcommand::Update, "update"},
    {"play", Subcommand::Play, "play"},
};

// Matches the whole word, case included. The pointer refers to the static table, so it stays
// valid; null means no such command.
const CommandName* find_command(std::string_view word) {
  for (const CommandName& command : COMMANDS) {
    if (command.word == word) return &command;
  }
  return nullptr;
}


}  // namespace

bool is_loopback_http_origin(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  // The bracketed address is matched first because it contains colons itself, and the search below
  // would cut it at the first one.
  if (rest.starts_with("[::1]")) {
    host = "[::1]";
    rest.remove_prefix(host.size());
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    // Without a colon the host takes everything, which leaves the rest empty and skips the port
    // check.
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    // Five digits at most keep the value below 100000, so the sum cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four plain numbers.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  // The bound includes host.size() so that a trailing dot yields an empty part and is refused:
  // "127.0.0." has length 8 and start reaches 8. After a proper last part, start is one past the
  // size and the loop ends.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    start = end + 1;
  }
  // Short forms such as "127.1" stop at two parts and are refused.
  return parts == 4;
}

namespace {

// Flushing at once shows a prompt that has no newline, and lets a failed write show in ferror
// right after the call.
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Arguments are never echoed back: a player who typed the invite key on the
// command line should not find it repeated on the screen.
int usage_error(std::string_view message) {
  print(stderr, std::string(PROGRAM) + ": " + std::string(message) + "\n" + "Try '" +
                    std::string(PROGRAM) + " --help' for more information.\n");
  return 2;
}

int command_failed(std::string_view text) {
  print(stderr, terminal_safe(text) + "\n");
  return 1;
}

// The key comes from standard input only, never from the command line, where
// every other user of the machine could read it. At a terminal one line is
// read without echo; from a pipe or file, everything up to its end (the
// command trims surrounding white space).
std::expected<std::string, std::string> read_invite_key_input() {
  const bool interactive = platform::is_terminal(platform::StandardStream::Input);
  std::optional<platform::EchoOff> hidden;
  if (interactive) {
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt can show.
    hidden.emplace();
    print(stderr, "Invite key: ");
  }
  const platform::NativeHandle input = platform::standard_handle(platform::StandardStream::Input);
  std::string key;
  char buffer[4096];
  for (;;) {
    const auto got = platform::read_some(input, buffer, sizeof buffer);
    if (!got) {
      if (interactive) print(stderr, "\n");
      return std::unexpected("cannot read the invite key from standard input: " + got.error().text);
    }
    // End of input is not an error here; an empty key is refused later by the command itself.
    if (*got == 0) break;
    key.append(buffer, *got);
    if (interactive && key.find('\n') != std::string::npos) break;
  }
  if (interactive) {
    // The player's own Enter was not echoed, so the cursor is still on the prompt's line.
    print(stderr, "\n");
    if (const auto end = key.find('\n'); end != std::string::npos) key.resize(end);
  }
  return key;
}

std::string key_arguments(std::string_view key) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("key");
  // The explicit length keeps quotes, line breaks and zero bytes in the key intact; the writer
  // escapes them, so a"b becomes "a\"b".
  writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// Scrubs a copy of the key before its memory goes back to the allocator.
void scrub(std::string& secret) {
  // Wiping comes before clear, which sets the size to zero and would leave nothing to wipe.
  platform::wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

int run_command_line(int argc, char** argv) {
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
  if (command == nullptr) return usage_error("unknown command");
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
  // True only for an update whose standard error is a terminal.
  TerminalProgress progress(command->subcommand == Subcommand::Update &&
                            platform::is_terminal(platform::StandardStream::Error));
  const Context context = resolve_context(platform::process_environment());
  Dispatcher dispatcher(context, lock, progress);

  // The reply arrives on a worker thread; this thread only waits for it.
  std::promise<CommandOutcome> replied;
  std::future<CommandOutcome> reply = replied.get_future();
  // Capturing the promise by reference works because this frame stays blocked in reply.get() until
  // the value is set.
  dispatcher.dispatch(command->dispatched, args, [&replied](CommandOutcome outcome) {
    replied.set_value(std::move(outcome));
  });
  // The dispatcher has parsed the key into its own string before dispatch returns, so the task no
  // longer needs these arguments.
  scrub(args);
  const CommandOutcome outcome = reply.get();
  // Comes before the error text, which must remain the last line on standard error.
  progress.finish();

  if (!outcome.ok) return command_failed(outcome.payload);
  // The other two commands answer just "null", so their success is silent.
  if (command->subcommand == Subcommand::Status || command->subcommand == Subcommand::Update) {
    print(stdout, json_terminal_safe(outcome.payload) + "\n");
    if (std::ferror(stdout)) {
      return command_failed("cannot write to standard output: " +
                            std::string(std::strerror(errno)));
    }
  }
  return 0;
}

}  // namespace talvor::app
