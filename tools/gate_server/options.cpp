/*
 * Turns the command line into an Options value in one pass from left to right. For each argument
 * the loop splits off an inline "=value", then the matching branch takes its value through the
 * value lambda or refuses one through no_value; numbers also go through parse_number with their
 * range. What must be present is checked after the loop, because flags may come in any order.
 * Every mistake ends in usage_error, so a caller that gets a result back has a complete one.
 */
#include "options.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace talvor::gate_server {
namespace {

// The defaults quoted here are set in options.h, so a change to one needs the same change in the
// other.
constexpr const char* kUsage =
    R"(Usage: talvor-gate-server --builds DIR (--key KEY | --keys FILE)... [options]

A development gate server for the Talvor launcher. It answers
  GET  /manifest           the newest build in DIR, as the launcher expects it
  POST /download           {"key":"...","platform":"win64"|"mac"}: a download grant
                           for the newest build, or 403 for a key it does not know
  GET  /builds/<file>      the archives themselves, with Content-Length

Builds: every file in DIR named Talvor-<version>.zip, where <version> is a
version tag such as 1.2.0 or v1.2 (an optional v, then digits and dots). The
newest by version order (numeric, component by component; 1.10 > 1.9) is the
one announced and granted, for every platform. Other files are ignored. The
folder is looked at again on every request, so dropping in a newer archive
publishes it; digests are computed once per file (size and time unchanged).

On start the server prints its base URL (e.g. http://127.0.0.1:41234) as the
first line on standard output, then serves until SIGTERM or SIGINT.

Options:
  --builds DIR             folder of game builds (required)
  --key KEY                accept this invite key (repeatable)
  --keys FILE              accept the keys in FILE, one per line; blank lines and
                           lines starting with # are skipped; the file is read
                           again on every download request
  --server ADDR            game server address in the manifest (default 127.0.0.1:7777)
  --min-launcher VERSION   minLauncherVersion in the manifest (default 0.1.0)
  --changelog TEXT         release notes in the manifest
                           (default "Talvor <version>, development build")
  --port N                 port to listen on (default 0: any free port)
  --host ADDR              address to listen on (default 127.0.0.1, loopback only)
  --public-url URL         base URL written into grants (default: the URL printed on start)
  --quiet                  do not log requests on standard error

Fault switches for tests:
  --manifest-status N      answer /manifest with HTTP status N and no manifest
  --download-status N      answer /download with HTTP status N and no grant
  --manifest-version TEXT  announce TEXT as the manifest's version
  --grant-version TEXT     name TEXT as the granted version
  --wrong-digest           grant a digest that does not match the archive
  --download-delay-ms N    wait N ms after the archive's headers before its body
  --piece-delay-ms N       wait N ms between 64 KiB pieces of an archive
  --no-content-length      send archives chunked, without Content-Length
  --cut-archive-at BYTES   close the connection after BYTES bytes of an archive
  --help                   show this text
)";

// Never returns, which lets callers go straight on as if the input were valid. Status 2 sets a
// usage error apart from the status 1 main gives when the server cannot start.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "talvor-gate-server: " << message << "\n"
            << "Try 'talvor-gate-server --help'.\n";
  std::exit(2);
}

template <typename Int>
Int parse_number(const std::string& flag, const std::string& text, Int min, Int max) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "80x" stops early at the x, and "" or "+80" does not parse
  // at all. A value too big for Int is reported through ec, and 65536 for a port parses but
  // exceeds max. Both bounds are allowed values.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage_error(flag + " needs a number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  bool have_builds = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--key=a=b" gives the flag "--key" and the value "a=b".
    // Single-dash arguments are not split.
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) usage_error(flag + " needs a value");
      // Moves the loop's own index, so the value is not read as a flag afterwards. The next
      // argument is taken whatever it looks like: "--key --quiet" makes "--quiet" the key. Call
      // this once per flag.
      return args[++i];
    };
    auto no_value = [&] {
      if (inline_value) usage_error(flag + " takes no value");
    };
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (flag == "--builds") {
      options.builds_dir = value();
      have_builds = true;
    } else if (flag == "--key") {
      // Adds to the list, whereas for the other flags that take a value the last one given wins.
      options.keys.push_back(value());
    } else if (flag == "--keys") {
      options.keys_file = value();
    } else if (flag == "--server") {
      options.server = value();
    } else if (flag == "--min-launcher") {
      options.min_launcher = value();
    } else if (flag == "--changelog") {
      options.changelog = value();
    } else if (flag == "--port") {
      options.port = parse_number<int>(flag, value(), 0, 65535);
    } else if (flag == "--host") {
      options.host = value();
    } else if (flag == "--public-url") {
      std::string url = value();
      while (url.ends_with('/')) url.pop_back();
      options.public_url = url;
    } else if (flag == "--quiet") {
      no_value();
      options.quiet = true;
    } else if (flag == "--manifest-status") {
      // The range covers statuses such as 204 and 304, for which json_error sends no body.
      options.manifest_status = parse_number<int>(flag, value(), 100, 599);
    } else if (flag == "--download-status") {
      options.download_status = parse_number<int>(flag, value(), 100, 599);
    } else if (flag == "--manifest-version") {
      options.manifest_version = value();
    } else if (flag == "--grant-version") {
      options.grant_version = value();
    } else if (flag == "--wrong-digest") {
      no_value();
      options.wrong_digest = true;
    } else if (flag == "--download-delay-ms") {
      options.download_delay_ms = parse_number<int>(flag, value(), 0, 3'600'000);
    } else if (flag == "--piece-delay-ms") {
      options.piece_delay_ms = parse_number<int>(flag, value(), 0, 3'600'000);
    } else if (flag == "--no-content-length") {
      no_value();
      options.no_content_length = true;
    } else if (flag == "--cut-archive-at") {
      options.cut_archive_at = parse_number<std::uint64_t>(flag, value(), 0, UINT64_MAX);
    } else {
      // Prints the argument as typed, including any "=value" already cut from flag.
      usage_error("unknown option '" + args[i] + "'");
    }
  }
  if (!have_builds) usage_error("--builds DIR is required");
  // Only the presence of a source is checked here; the keys file is not opened until load_keys
  // runs.
  if (options.keys.empty() && !options.keys_file) {
    usage_error("give at least one invite key with --key KEY or --keys FILE");
  }
  return options;
}

}  // namespace talvor::gate_server
