#include "app/invite_key.h"

#include "app/data_dir.h"
#include "platform/file_io.h"
#include "platform/secret.h"
#include "runtime/runtime.h"
#include "text/utf8.h"

#include <cstdint>

namespace talvor::app {

namespace {

constexpr const char* kFileName = "invite_key";

// The character at `i`, or none for bytes that are not UTF-8.
std::optional<talvor::text::Decoded> decode_at(std::string_view s, std::size_t i) {
  const talvor::text::Decoded decoded = talvor::text::decode_utf8(s.substr(i));
  if (!decoded.valid) return std::nullopt;
  return decoded;
}

// The Unicode White_Space property, complete.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The key file's bytes; a FIFO, a device or an oversized file in its place
// reads as no key, without waiting or filling memory.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  return platform::read_small_file(path);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = decode_at(text, begin);
    if (!cp || !is_white_space(cp->code_point)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto cp = decode_at(text, start);
    if (!cp || start + cp->length != end || !is_white_space(cp->code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string invite_key_too_long() {
  return "invite key is too long: at most " + std::to_string(MAX_INVITE_KEY_BYTES / 1024) +
         " KiB can be stored, and nothing was stored";
}

namespace {

std::expected<std::string, std::string> checked_key(std::string_view key) {
  std::string trimmed = trim_white_space(key);
  if (trimmed.empty()) return std::unexpected(std::string("invite key is empty"));
  // Stored bytes that are not UTF-8 would read back as no key at all.
  if (!text::is_valid_utf8(trimmed)) {
    platform::wipe(trimmed.data(), trimmed.size());
    return std::unexpected(std::string("invite key is not valid UTF-8"));
  }
  return trimmed;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> set_invite_key(const Context& context,
                                                                 std::string key) {
  auto job = [&context, key = std::move(key)]() mutable {
    auto stored = set_invite_key(context, std::string_view(key));
    platform::wipe(key.data(), key.size());
    return stored;
  };
  co_return co_await runtime::run_blocking(context.blocking, std::move(job));
}

std::expected<void, std::string> set_invite_key(const Context& context, std::string_view key) {
  auto checked = checked_key(key);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string trimmed = std::move(*checked);
  auto dir = create_data_dir(context.data_dir);
  if (!dir) {
    platform::wipe(trimmed.data(), trimmed.size());
    return std::unexpected(dir.error());
  }
  auto stored = store_invite_key(*dir, trimmed);
  platform::wipe(trimmed.data(), trimmed.size());
  return stored;
}

std::expected<void, std::string> store_invite_key(const std::filesystem::path& data_dir,
                                                  std::string_view trimmed_key) {
  // A stored key larger than the launcher reads back would read as no key at
  // all; such a key is refused before anything is stored, in the keyring too.
  if (trimmed_key.size() > MAX_INVITE_KEY_BYTES) return std::unexpected(invite_key_too_long());
  auto sealed = platform::protect_secret(trimmed_key);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->bytes.size() > platform::SMALL_FILE_LIMIT) {
    platform::wipe(sealed->bytes.data(), sealed->bytes.size());
    return std::unexpected(invite_key_too_long());
  }
  if (sealed->needs_private_file) {
    // With no secret store, file permissions are the only protection: the
    // key file is 0600 and the folder it lies in is the user's alone.
    if (auto made = platform::make_directory_private(data_dir); !made) {
      platform::wipe(sealed->bytes.data(), sealed->bytes.size());
      return std::unexpected(std::move(made.error().text));
    }
  }
  // Replaced in one rename, so a reader sees the old key or the new one
  // whole; the new file is private to the user from its creation.
  auto written = platform::replace_file(data_dir / kFileName, sealed->bytes);
  platform::wipe(sealed->bytes.data(), sealed->bytes.size());
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

namespace {

// What the key file holds: the key when it can be read now, and whether one
// is stored at all. A sealed key whose store is locked or not answering is
// stored but cannot be read yet.
struct StoredKey {
  std::optional<std::string> key;
  bool stored = false;
};

StoredKey look_at_key_file(const std::filesystem::path& data_dir) {
  using State = platform::OpenedSecret::State;
  auto content = read_whole_file(data_dir / kFileName);
  if (!content) return {};
  platform::OpenedSecret opened = platform::open_secret(*content);
  StoredKey found;
  const auto take = [&found](const std::string& bytes) {
    if (!text::is_valid_utf8(bytes)) return;
    std::string key = trim_white_space(bytes);
    if (key.empty()) return;
    found.key = std::move(key);
    found.stored = true;
  };
  switch (opened.state) {
    case State::NotProtected:
      take(*content);
      break;
    case State::Opened:
      take(opened.plain);
      break;
    case State::Locked:
    case State::Unanswered:
      found.stored = true;
      break;
    case State::Unopenable:
      break;
  }
  platform::wipe(opened.plain.data(), opened.plain.size());
  platform::wipe(content->data(), content->size());
  return found;
}

}  // namespace

std::optional<std::string> read_invite_key(const std::filesystem::path& data_dir) {
  return look_at_key_file(data_dir).key;
}

bool has_invite_key(const std::filesystem::path& data_dir) {
  StoredKey found = look_at_key_file(data_dir);
  if (found.key) platform::wipe(found.key->data(), found.key->size());
  return found.stored;
}

bool invite_key_is_sealed(const std::filesystem::path& data_dir) {
  auto content = read_whole_file(data_dir / kFileName);
  if (!content) return false;
  const bool sealed = platform::is_protected_blob(*content);
  platform::wipe(content->data(), content->size());
  return sealed;
}

void unlock_invite_key(const std::filesystem::path& data_dir) {
  auto content = read_whole_file(data_dir / kFileName);
  if (!content) return;
  platform::OpenedSecret opened = platform::open_secret(*content);
  platform::wipe(opened.plain.data(), opened.plain.size());
  if (opened.state == platform::OpenedSecret::State::Locked) platform::unlock_secret(*content);
  platform::wipe(content->data(), content->size());
}

}  // namespace talvor::app
