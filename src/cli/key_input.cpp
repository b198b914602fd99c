#include "cli/key_input.h"

#include "app/invite_key.h"
#include "cli/output.h"
#include "platform/file_io.h"
#include "platform/secret.h"
#include "platform/terminal.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <optional>

namespace talvor::app {
namespace {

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

}  // namespace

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

void scrub(std::string& secret) {
  platform::wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace talvor::app
