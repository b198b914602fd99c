#include "app/cli.h"

#include "app/context.h"
#include "app/dispatcher.h"
#include "platform/environment.h"
#include "runtime/op_lock.h"
#include "text/utf8.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>

namespace talvor::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PROGRAM = "talvor-launcher";

constexpr std::string_view HELP_TEXT =
    "Usage: talvor-launcher [COMMAND]\n"
    "\n"
    "Talvor alpha launcher. Without a command it opens the launcher window.\n"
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
  std::string_view dispatched;
};

constexpr CommandName COMMANDS[] = {
    {"status", Subcommand::Status, "get_status"},
    {"set-invite-key", Subcommand::SetInviteKey, "set_invite_key"},
    {"update", Subcommand::Update, "update"},
    {"play", Subcommand::Play, "play"},
};

const CommandName* find_command(std::string_view word) {
  for (const CommandName& command : COMMANDS) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

bool is_help(std::string_view word) {
  return word == "-h" || word == "--help";
}
bool is_version(std::string_view word) {
  return word == "-V" || word == "--version";
}

// The code point at `i` and its length, or none for bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view text,
                                                              std::size_t i) {
  const talvor::text::Decoded decoded = talvor::text::decode_utf8(text.substr(i));
  if (!decoded.valid) return std::nullopt;
  return std::pair{decoded.code_point, decoded.length};
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto point = code_point_at(text, i);
    if (!point) {
      // A stray byte could be an 8-bit control to the terminal.
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    const auto [c, length] = *point;
    if (!is_control(c)) {
      out.append(text.substr(i, length));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    }
    i += length;
  }
  return out;
}

std::string json_terminal_safe(std::string_view json) {
  // The writer already escapes C0 controls; DEL and the C1 controls can only
  // sit inside strings, where \u escapes mean the same characters.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto point = code_point_at(json, i);
    const std::size_t length = point ? point->second : 1;
    if (point && is_control(point->first)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point->first));
      out += escaped;
    } else {
      out.append(json.substr(i, length));
    }
    i += length;
  }
  return out;
}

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

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Arguments are never echoed back: a player who typed the invite key on the
// command line should not find it repeated on the screen.
int usage_error(std::string_view message) {
  write_all(stderr, std::string(PROGRAM) + ": " + std::string(message) + "\n" + "Try '" +
                        std::string(PROGRAM) + " --help' for more information.\n");
  return 2;
}

int command_failed(std::string_view text) {
  write_all(stderr, terminal_safe(text) + "\n");
  return 1;
}

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Draws the download on the terminal. Called from the update task's thread,
// one call per received piece; redraws are limited so a fast download does
// not spend its time repainting.
class TerminalProgress final : public ProgressEmitter {
 public:
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}

  void emit_update_progress(const UpdateProgress& progress) override {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    samples_.emplace_back(now, progress.downloaded);
    while (samples_.size() > 2 && now - samples_[1].first >= SPEED_WINDOW) samples_.pop_front();
    last_ = progress;
    const bool complete = progress.total && progress.downloaded >= *progress.total;
    if (drawn_ && !complete && now - last_draw_ < REDRAW_INTERVAL) return;
    draw(now);
  }

  // Ends the bar's line so whatever follows starts on a fresh one.
  void finish() {
    std::lock_guard lock(mutex_);
    if (!drawn_) return;
    draw(Clock::now());
    write_all(stderr, "\n");
    drawn_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
  static constexpr std::chrono::seconds SPEED_WINDOW{3};

  std::optional<double> speed() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& [first_time, first_bytes] = samples_.front();
    const auto& [last_time, last_bytes] = samples_.back();
    const double seconds = std::chrono::duration<double>(last_time - first_time).count();
    if (seconds <= 0.0) return std::nullopt;
    return static_cast<double>(last_bytes - first_bytes) / seconds;
  }

  void draw(Clock::time_point now) {
    const std::size_t columns = terminal_columns();
    // One column spare: writing the last one makes some terminals wrap.
    const std::string line = format_progress_line(last_, speed(), columns > 1 ? columns - 1 : 1);
    write_all(stderr, "\r" + line + "\x1b[K");
    drawn_ = true;
    last_draw_ = now;
  }

  const bool enabled_;
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  UpdateProgress last_;
  bool drawn_ = false;
  Clock::time_point last_draw_;
};

// Turns terminal echo off while the key is typed, and back on afterwards.
class HiddenInput {
 public:
  HiddenInput() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~HiddenInput() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The key comes from standard input only, never from the command line, where
// every other user of the machine could read it. At a terminal one line is
// read without echo; from a pipe or file, everything up to its end (the
// command trims surrounding white space).
std::expected<std::string, std::string> read_invite_key_input() {
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  std::optional<HiddenInput> hidden;
  if (interactive) {
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt can show.
    hidden.emplace();
    write_all(stderr, "Invite key: ");
  }
  std::string key;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (interactive) write_all(stderr, "\n");
      return std::unexpected("cannot read the invite key from standard input: " +
                             std::string(std::strerror(error)));
    }
    if (got == 0) break;
    key.append(buffer, static_cast<std::size_t>(got));
    if (interactive && key.find('\n') != std::string::npos) break;
  }
  if (interactive) {
    write_all(stderr, "\n");
    if (const auto end = key.find('\n'); end != std::string::npos) key.resize(end);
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
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024;
  constexpr std::uint64_t MIB = KIB * 1024;
  constexpr std::uint64_t GIB = MIB * 1024;
  // In whole numbers, so that a true half (1.25 MB) rounds up as on the page
  // rather than to even as printf would.
  char text[64];
  if (bytes < MIB) {
    std::snprintf(text, sizeof text, "%llu KB",
                  static_cast<unsigned long long>((bytes + KIB / 2) / KIB));
    return text;
  }
  const std::uint64_t unit = bytes < GIB ? MIB : GIB;
  const std::uint64_t tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
  std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10), bytes < GIB ? "MB" : "GB");
  return text;
}

std::optional<int> download_percent(const UpdateProgress& progress) {
  if (!progress.total || *progress.total == 0) return std::nullopt;
  const auto done = static_cast<unsigned __int128>(progress.downloaded);
  const auto total = static_cast<unsigned __int128>(*progress.total);
  // downloaded × 100 / total, halves up, in exact integers.
  const auto percent = (done * 200 + total) / (total * 2);
  return static_cast<int>(std::min<unsigned __int128>(percent, 100));
}

std::string format_duration(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : duration.count();
  const long long hours = total / 3600;
  const long long minutes = (total / 60) % 60;
  const long long seconds = total % 60;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

std::string format_progress_line(const UpdateProgress& progress,
                                 std::optional<double> bytes_per_second, std::size_t columns) {
  const bool known_total = progress.total && *progress.total > 0;
  const std::string speed = bytes_per_second
                                ? format_size(static_cast<std::uint64_t>(*bytes_per_second)) + "/s"
                                : std::string("--/s");

  std::string details;
  double fraction = 0.0;
  if (known_total) {
    const std::uint64_t total = *progress.total;
    const std::uint64_t done = std::min(progress.downloaded, total);
    fraction = static_cast<double>(done) / static_cast<double>(total);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", download_percent(progress).value_or(0));
    std::string left = "--:--";
    if (done == total) {
      left = format_duration(std::chrono::seconds(0));
    } else if (bytes_per_second && *bytes_per_second > 0.0) {
      const double seconds = static_cast<double>(total - done) / *bytes_per_second;
      if (seconds < 1e7) {
        left = format_duration(std::chrono::seconds(static_cast<long long>(std::ceil(seconds))));
      }
    }
    details = std::string(percent) + "  " + format_size(progress.downloaded) + " / " +
              format_size(total) + "  " + speed + "  " + left + " left";
  } else {
    details = format_size(progress.downloaded) + "  " + speed;
  }

  if (!known_total) return details.substr(0, columns);

  // The bar takes what the details leave, within sensible bounds.
  constexpr std::size_t MAX_BAR = 30;
  constexpr std::size_t MIN_BAR = 10;
  const std::size_t room = columns > details.size() + 3 ? columns - details.size() - 3 : 0;
  const std::size_t width = std::min(MAX_BAR, room);
  if (width < MIN_BAR) return details.substr(0, columns);
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  return bar + details;
}

bool wants_command_line(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  if (is_help(first) || is_version(first)) return true;
  return first.empty() || first.front() != '-';
}

int run_command_line(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string_view first = argv[1];
  if (is_help(first)) {
    write_all(stdout, HELP_TEXT);
    return 0;
  }
  if (is_version(first)) {
    write_all(stdout, std::string(PROGRAM) + " " + std::string(LAUNCHER_VERSION) + "\n");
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
      [] { write_all(stderr, "waiting for another launcher to finish with this data folder\n"); });
  TerminalProgress progress(command->subcommand == Subcommand::Update &&
                            ::isatty(STDERR_FILENO) == 1);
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
    write_all(stdout, json_terminal_safe(outcome.payload) + "\n");
    if (std::ferror(stdout)) {
      return command_failed("cannot write to standard output: " +
                            std::string(std::strerror(errno)));
    }
  }
  return 0;
}

}  // namespace talvor::app
