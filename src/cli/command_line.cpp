#include "app/cli.h"

#include "app/cli_progress.h"
#include "app/context.h"
#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/invite_key.h"
#include "app/launch_mode.h"
#include "app/maintenance.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/secret.h"
#include "platform/terminal.h"
#include "runtime/op_lock.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace talvor::app {
namespace {

constexpr std::string_view PROGRAM = "talvor-launcher";

constexpr std::string_view HELP_TEXT =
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

enum class Subcommand { Status, SetInviteKey, Update, Play, Prune, UninstallGame };

struct CommandName {
  std::string_view word;
  Subcommand subcommand;
  std::string_view dispatched;
};

constexpr CommandName COMMANDS[] = {
    {"status", Subcommand::Status, "get_status"},
    {"set-invite-key", Subcommand::SetInviteKey, "set_invite_key"},
    {"update", Subcommand::Update, "update"},
    {"play", Subcommand::Play, "play"},
    // Run here, not through the dispatcher: the page has no such commands.
    {"prune", Subcommand::Prune, ""},
    {"uninstall-game", Subcommand::UninstallGame, ""},
};

const CommandName* find_command(std::string_view word) {
  for (const CommandName& command : COMMANDS) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

// Edits between two words: insertions, deletions, substitutions and swaps of
// neighbours ("stauts" is one swap from "status").
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command (or option) a mistyped word most likely meant: the nearest
// within one edit for short names and two for longer ones, else the one
// command the word begins.
std::optional<std::string_view> nearest_command(std::string_view word) {
  std::string folded(word);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> names;
  for (const CommandName& command : COMMANDS) names.push_back(command.word);
  names.push_back("--help");
  names.push_back("--version");

  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (std::string_view name : names) {
    const std::size_t limit = name.size() <= 4 ? 1 : 2;
    const std::size_t distance = edit_distance(folded, name);
    if (distance <= limit && distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  if (best || folded.size() < 3) return best;
  for (std::string_view name : names) {
    if (!name.starts_with(folded)) continue;
    if (best) return std::nullopt;  // more than one: no guess
    best = name;
  }
  return best;
}

}  // namespace

bool is_loopback_http_origin(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with("[::1]")) {
    host = "[::1]";
    rest.remove_prefix(host.size());
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    port = rest.substr(1);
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
  return parts == 4;
}

namespace {

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Arguments are never echoed back: a player who typed the invite key on the
// command line should not find it repeated on the screen. The one exception
// is a word that is evidently a mistyped command, named with its correction.
int usage_error(std::string_view message) {
  return print_usage_error(message);
}

std::string unknown_command(std::string_view word) {
  if (const auto meant = nearest_command(word)) {
    return "unknown command '" + terminal_safe(word) + "'; did you mean '" + std::string(*meant) +
           "'?";
  }
  std::string text = "unknown command; the commands are";
  for (const CommandName& command : COMMANDS) {
    text += (&command == COMMANDS ? " " : ", ") + std::string(command.word);
  }
  return text;
}

// The command line to run next, for the failures that have one. Shown only
// to a person at a terminal: a script keeps the failure's text as the last
// line, as it always was.
std::optional<std::string_view> next_step(std::string_view failure) {
  if (failure == "no invite key stored") return "run: talvor-launcher set-invite-key";
  if (failure == "invite key rejected") {
    return "run: talvor-launcher set-invite-key (to store another key)";
  }
  if (failure == "no version installed") return "run: talvor-launcher update";
  return std::nullopt;
}

int command_failed(std::string_view text) {
  std::string lines = terminal_safe(text) + "\n";
  if (const auto hint = next_step(text);
      hint && platform::is_terminal(platform::StandardStream::Error)) {
    lines += std::string(*hint) + "\n";
  }
  print(stderr, lines);
  return 1;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Whether the key, once the white space around it is gone, still spans more
// than one line: a second line is never part of a key.
bool spans_lines(std::string_view input) {
  std::string key = trim_white_space(input);
  bool found = false;
  for (std::size_t i = 0; i < key.size() && !found; ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      found = is_line_break(byte);
    } else if (byte == 0xC2 && i + 1 < key.size()) {
      found = static_cast<unsigned char>(key[i + 1]) == 0x85;
    } else if (byte == 0xE2 && i + 2 < key.size()) {
      found = static_cast<unsigned char>(key[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(key[i + 2]) == 0xA8 ||
               static_cast<unsigned char>(key[i + 2]) == 0xA9);
    }
  }
  platform::wipe(key.data(), key.size());
  return found;
}

constexpr std::string_view KEY_SPANS_LINES =
    "standard input holds more than one line: the invite key is one line (nothing stored)";

// The key comes from standard input only, never from the command line, where
// every other user of the machine could read it. At a terminal one line is
// read without echo; from a pipe or file, everything up to its end, which
// must hold one line (the command trims surrounding white space). A second
// line ends the reading at once.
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
      platform::wipe(key.data(), key.size());
      return std::unexpected("cannot read the invite key from standard input: " + got.error().text);
    }
    if (*got == 0) break;
    // Far more than any key that can be stored: refused before it fills
    // memory.
    if (key.size() > 2 * platform::SMALL_FILE_LIMIT) {
      if (interactive) print(stderr, "\n");
      platform::wipe(key.data(), key.size());
      platform::wipe(buffer, *got);
      return std::unexpected(invite_key_too_long());
    }
    // Only a piece that may hold a line break can end a one-line key.
    const bool may_break =
        std::string_view(buffer, *got).find_first_of("\n\r\v\f\xC2\xE2") != std::string::npos;
    key.append(buffer, *got);
    platform::wipe(buffer, *got);
    if (interactive && key.find('\n') != std::string::npos) break;
    if (!interactive && may_break && spans_lines(key)) break;
  }
  if (interactive) {
    print(stderr, "\n");
    if (const auto end = key.find('\n'); end != std::string::npos) key.resize(end);
  }
  if (spans_lines(key)) {
    platform::wipe(key.data(), key.size());
    return std::unexpected(std::string(KEY_SPANS_LINES));
  }
  return key;
}

std::string key_arguments(std::string_view key) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("key");
  writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// Scrubs a copy of the key before its memory goes back to the allocator.
void scrub(std::string& secret) {
  platform::wipe(secret.data(), secret.size());
  secret.clear();
}

// The options of prune and uninstall-game.
struct MaintenanceOptions {
  std::size_t keep = 0;
  bool yes = false;
  bool forget_key = false;
};

// A count of versions: digits only.
std::optional<std::size_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::expected<MaintenanceOptions, std::string> parse_maintenance_options(Subcommand subcommand,
                                                                         int argc, char** argv) {
  MaintenanceOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (subcommand == Subcommand::Prune) {
      std::optional<std::string_view> count;
      if (arg == "--keep") {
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

void say(std::string_view line) {
  print(stdout, terminal_safe(line) + "\n");
}

std::string removed_line(const Removed& removed) {
  return "removed " + removed.name + " (" + format_size(removed.bytes) + ")";
}

// The end of a removal run: the space it gave back, then its failure, if any.
int finish_removal(const RemovalOutcome& outcome) {
  say("freed " + format_size(outcome.freed));
  if (outcome.failure) return command_failed(*outcome.failure);
  return 0;
}

int run_prune(const Context& context, const MaintenanceOptions& options) {
  const auto dir = create_data_dir(context.data_dir);
  if (!dir) return command_failed(dir.error());
  const auto held = try_lock_data_dir(*dir);
  if (!held) return command_failed(held.error());
  const auto plan = plan_prune(*dir, options.keep);
  if (!plan) return command_failed(plan.error());

  for (const std::string& name : plan->installed) say("keeping versions/" + name + " (installed)");
  for (const std::string& name : plan->kept) say("keeping versions/" + name);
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

// One line from standard input (a terminal), without its line break.
std::string read_answer() {
  const platform::NativeHandle input = platform::standard_handle(platform::StandardStream::Input);
  std::string line;
  char c = 0;
  for (;;) {
    const auto got = platform::read_some(input, &c, 1);
    if (!got || *got == 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool confirmed(std::string_view answer) {
  std::string folded = trim_white_space(answer);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == "y" || folded == "yes";
}

int run_uninstall_game(const Context& context, const MaintenanceOptions& options) {
  const auto dir = create_data_dir(context.data_dir);
  if (!dir) return command_failed(dir.error());
  const auto held = try_lock_data_dir(*dir);
  if (!held) return command_failed(held.error());

  const std::vector<std::string> plan = plan_uninstall(*dir, {.forget_key = options.forget_key});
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
    if (!confirmed(answer)) return command_failed("nothing removed");
  }
  if (plan.empty()) say("nothing to remove");

  int status = 0;
  if (!plan.empty()) {
    const RemovalOutcome outcome =
        uninstall_game(*dir, plan, [](const Removed& removed) { say(removed_line(removed)); });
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
    if (named.lexically_normal() != own.lexically_normal()) {
      say("the Wine prefix " + platform::utf8_of(named) +
          " named by TALVOR_WINEPREFIX is left in place");
    }
  }
#endif
  return status;
}

}  // namespace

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
  } catch (const std::bad_alloc&) {
    return command_failed("out of memory");
  } catch (const std::exception& fault) {
    return command_failed(*fault.what() ? fault.what() : "internal error");
  }
}

}  // namespace talvor::app
