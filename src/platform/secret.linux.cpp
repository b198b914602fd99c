// Secrets at rest on a desktop without a Data Protection API: the user's
// Secret Service (gnome-keyring, KWallet, KeePassXC…) keeps one random 256-bit
// key for us, and what we write to disk is sealed with it (AES-256-GCM). The
// file alone is worthless to someone who copies it; the keyring is unlocked
// with the user's session.

#include "platform/secret.h"
#include "platform/session_bus.h"

#include "build_info.h"

// The calls by D-Bus object path (search, get, unlock) are what tell locked
// items from unlocked ones: a SecretItem's cached Locked property can be stale.
// They have been part of libsecret since 0.18 under this acknowledgement.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace talvor::platform {

namespace {

// Blob layout: magic (4 bytes, the last one the format version), 12-byte
// nonce, ciphertext, 16-byte tag. The magic starts with 0xFF, which never
// occurs in UTF-8, and is authenticated as associated data.
constexpr std::string_view kMagic("\xffTK\x01", 4);
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

using Key = std::array<unsigned char, kKeySize>;

// Key material does not outlive its use.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

const SecretSchema* protection_schema() {
  static const std::string name = std::string(build_info::app_id) + ".invite-key-protection";
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key-version";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct GErrorPtr {
  GError* error = nullptr;
  ~GErrorPtr() {
    if (error != nullptr) g_error_free(error);
  }
};

// Errors that mean "no Secret Service exists here at all": the session bus
// cannot be reached, or nothing on it serves secrets. Everything else (a
// locked keyring, a dismissed prompt, a service that is too slow) is a store
// that exists and did not help, which must never lead to a plain-text key.
bool means_no_service(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    // Connecting to the bus failed. Our own deadline (cancelled), a timeout
    // and a remote error GLib could not map all come from a live peer.
    return error->code != G_IO_ERROR_DBUS_ERROR && error->code != G_IO_ERROR_CANCELLED &&
           error->code != G_IO_ERROR_TIMED_OUT;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_DISCONNECTED:
        return true;
      default:
        return false;
    }
  }
  return false;
}

constexpr std::string_view kLockedText =
    "the keyring is locked: unlock it and save the invite key again";
constexpr std::string_view kSlowText =
    "the keyring did not answer in time: unlock it and save the invite key again";

std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

struct StoreAnswer {
  // Locked: the key is there, in a collection that is locked.
  enum Kind { Found, Missing, Locked, NoService, Failed } kind = Missing;
  std::string error;  // for Failed
};

// What an error from the store means for the caller.
StoreAnswer answer_for(GError* error) {
  if (means_no_service(error)) return {StoreAnswer::NoService, {}};
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return {StoreAnswer::Failed, std::string(kLockedText)};
  }
  if ((error->domain == G_IO_ERROR &&
       (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT)) ||
      (error->domain == G_DBUS_ERROR &&
       (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
        error->code == G_DBUS_ERROR_TIMED_OUT))) {
    return {StoreAnswer::Failed, std::string(kSlowText)};
  }
  return {StoreAnswer::Failed, "the keyring refused: " + error_text(error)};
}

class Attributes {
 public:
  Attributes() : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("key-version"), const_cast<char*>("1"));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The protection key from its stored text form (hex); false for anything
// else under our schema, which is as good as none.
bool parse_key(std::string_view hex, Key& key) {
  bool ok = hex.size() == 2 * kKeySize;
  for (std::size_t i = 0; ok && i < kKeySize; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return ok;
}

// Looks the key up the way libsecret's password calls do, which unlock a
// locked collection first and so may show the user a prompt.
StoreAnswer lookup_key(GCancellable* cancellable, Key& key) {
  Attributes attributes;
  GErrorPtr error;
  gchar* stored = secret_password_lookupv_sync(protection_schema(), attributes.get(), cancellable,
                                               &error.error);
  if (error.error != nullptr) return answer_for(error.error);
  if (stored == nullptr) return {StoreAnswer::Missing, {}};
  const bool ok = parse_key(stored, key);
  secret_password_free(stored);  // wipes before freeing
  return {ok ? StoreAnswer::Found : StoreAnswer::Missing, {}};
}

struct ServicePtr {
  SecretService* service = nullptr;
  ~ServicePtr() {
    if (service != nullptr) g_object_unref(service);
  }
};

// The object paths of the items under our schema, as the store splits them.
struct ItemPaths {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ~ItemPaths() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
};

// Finds the items without unlocking anything, so never prompts.
StoreAnswer search_items(GCancellable* cancellable, ServicePtr& service, ItemPaths& found) {
  GErrorPtr error;
  service.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
  if (error.error != nullptr) return answer_for(error.error);
  Attributes attributes;
  secret_service_search_for_dbus_paths_sync(service.service, protection_schema(), attributes.get(),
                                            cancellable, &found.unlocked, &found.locked,
                                            &error.error);
  if (error.error != nullptr) return answer_for(error.error);
  return {StoreAnswer::Found, {}};
}

bool any(gchar** paths) {
  return paths != nullptr && paths[0] != nullptr;
}

// The key if an unlocked item holds it; else Locked when a locked item may,
// Missing when none does.
StoreAnswer key_from_items(GCancellable* cancellable, ServicePtr& service, const ItemPaths& found,
                           Key& key) {
  for (gchar** path = found.unlocked; path != nullptr && *path != nullptr; ++path) {
    GErrorPtr error;
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service.service, *path,
                                                                      cancellable, &error.error);
    if (error.error != nullptr) return answer_for(error.error);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    const bool ok = text != nullptr && parse_key(std::string_view(text, length), key);
    secret_value_unref(value);  // wipes before freeing
    if (ok) return {StoreAnswer::Found, {}};
  }
  return {any(found.locked) ? StoreAnswer::Locked : StoreAnswer::Missing, {}};
}

StoreAnswer lookup_key_quietly(GCancellable* cancellable, Key& key) {
  ServicePtr service;
  ItemPaths found;
  if (auto searched = search_items(cancellable, service, found);
      searched.kind != StoreAnswer::Found) {
    return searched;
  }
  return key_from_items(cancellable, service, found, key);
}

// Unlocks the locked items that may hold the key (the store may prompt the
// user), then takes the key from them.
StoreAnswer unlock_key(GCancellable* cancellable, Key& key) {
  ServicePtr service;
  ItemPaths found;
  if (auto searched = search_items(cancellable, service, found);
      searched.kind != StoreAnswer::Found) {
    return searched;
  }
  StoreAnswer answer = key_from_items(cancellable, service, found, key);
  if (answer.kind != StoreAnswer::Locked) return answer;
  GErrorPtr error;
  const gint unlocked = secret_service_unlock_dbus_paths_sync(
      service.service, const_cast<const gchar**>(found.locked), cancellable, nullptr, &error.error);
  if (error.error != nullptr) return answer_for(error.error);
  // None unlocked: the prompt was dismissed, or could not be shown.
  if (unlocked <= 0) return {StoreAnswer::Locked, {}};
  return lookup_key_quietly(cancellable, key);
}

StoreAnswer create_key(GCancellable* cancellable) {
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return {StoreAnswer::Failed, "no random bytes for a new protection key"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : fresh) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  Attributes attributes;
  GErrorPtr error;
  gboolean stored = secret_password_storev_sync(
      protection_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
      "Talvor Launcher invite key protection", hex.c_str(), cancellable, &error.error);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (error.error != nullptr) return answer_for(error.error);
  // FALSE without an error: the unlock prompt was dismissed.
  if (!stored) return {StoreAnswer::Failed, std::string(kLockedText)};
  return {StoreAnswer::Found, {}};
}

// One exchange with the store: the protection key, created first when asked
// to and missing.
struct Exchange {
  StoreAnswer answer;
  KeyHolder holder;
};

enum class Mode {
  Create,  // the key, created when missing; may prompt to unlock
  Quiet,   // the key if it can be had without any prompt
  Unlock,  // the key, unlocking what keeps it first; may prompt
};

// Runs the exchange on a thread of its own and waits at most `wait` for it.
// libsecret's calls wait for an unlock prompt as long as it is open, and
// cancelling them does not always end that wait (the prompt has to answer
// the dismissal); so past the deadline the caller is told the store did not
// answer, the exchange is cancelled, and its thread is left to finish on its
// own with nothing of the caller's in hand.
std::shared_ptr<Exchange> exchange_with_store(std::chrono::milliseconds wait, Mode mode) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::shared_ptr<Exchange> result = std::make_shared<Exchange>();
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, mode] {
      auto exchange = std::make_shared<Exchange>();
      GCancellable* cancellable = shared->cancellable;
      StoreAnswer answer = mode == Mode::Create ? lookup_key(cancellable, exchange->holder.key)
                           : mode == Mode::Quiet
                               ? lookup_key_quietly(cancellable, exchange->holder.key)
                               : unlock_key(cancellable, exchange->holder.key);
      if (mode == Mode::Create && answer.kind == StoreAnswer::Missing) {
        answer = create_key(cancellable);
        // Read back what the store now holds, so two launchers creating the
        // key at once end up sealing with the same one.
        if (answer.kind == StoreAnswer::Found) {
          answer = lookup_key(cancellable, exchange->holder.key);
          if (answer.kind == StoreAnswer::Missing) {
            answer = {StoreAnswer::Failed, "the secret store did not keep the protection key"};
          }
        }
      }
      exchange->answer = std::move(answer);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(exchange);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    auto failed = std::make_shared<Exchange>();
    failed->answer = {StoreAnswer::Failed, error.what()};
    return failed;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, wait, [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancellable);
    auto late = std::make_shared<Exchange>();
    late->answer = {StoreAnswer::Failed, std::string(kSlowText)};
    return late;
  }
  return shared->result;
}

std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<std::string, std::string> seal(const Key& key, std::string_view plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64) {
    return std::unexpected(std::string("secret too large to protect"));
  }
  std::string blob(kMagic);
  blob.resize(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kMagic.size());
  auto* out = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::unexpected(openssl_error("no random nonce"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::unexpected(openssl_error("cannot encrypt"));
  }
  total = length;
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + total + length) != 1) {
    return std::unexpected(openssl_error("cannot encrypt"));
  }
  return blob;
}

std::optional<std::string> open_sealed(const Key& key, std::string_view blob) {
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
      blob.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  const auto* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::string tag(blob.substr(blob.size() - kTagSize));

  std::string plain(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                              reinterpret_cast<const unsigned char*>(kMagic.data()),
                              static_cast<int>(kMagic.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                              cipher, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int final_length = 0;
  // The tag check happens here: a different key or a changed byte fails.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                                 &final_length) == 1;
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

bool is_protected_blob(std::string_view stored) {
  return stored.starts_with(kMagic);
}

bool could_be_sealed_secret(std::string_view stored) {
  return is_protected_blob(stored) && stored.size() > kMagic.size() + kNonceSize + kTagSize;
}

std::expected<ProtectedSecret, std::string> protect_secret(std::string_view plain,
                                                           std::chrono::milliseconds wait) {
  const ProtectedSecret unprotected{std::string(plain), true};
  if (!session_bus_configured()) return unprotected;

  auto exchange = exchange_with_store(wait, Mode::Create);
  if (exchange->answer.kind == StoreAnswer::NoService) return unprotected;
  if (exchange->answer.kind == StoreAnswer::Failed) {
    return std::unexpected(exchange->answer.error);
  }
  if (exchange->answer.kind != StoreAnswer::Found) {
    return std::unexpected(std::string(kLockedText));
  }
  auto blob = seal(exchange->holder.key, plain);
  if (!blob) return std::unexpected(blob.error());
  return ProtectedSecret{std::move(*blob), false};
}

OpenedSecret open_secret(std::string_view stored, std::chrono::milliseconds wait) {
  using State = OpenedSecret::State;
  if (!is_protected_blob(stored)) return {State::NotProtected, {}};
  if (!could_be_sealed_secret(stored) || !session_bus_configured()) return {State::Unopenable, {}};
  auto exchange = exchange_with_store(wait, Mode::Quiet);
  switch (exchange->answer.kind) {
    case StoreAnswer::Found:
      break;
    case StoreAnswer::Locked:
      return {State::Locked, {}};
    case StoreAnswer::Failed:
      return {State::Unanswered, {}};
    case StoreAnswer::Missing:
    case StoreAnswer::NoService:
      return {State::Unopenable, {}};
  }
  auto plain = open_sealed(exchange->holder.key, stored);
  if (!plain) return {State::Unopenable, {}};
  return {State::Opened, std::move(*plain)};
}

std::optional<std::string> unprotect_secret(std::string_view stored,
                                            std::chrono::milliseconds wait) {
  OpenedSecret opened = open_secret(stored, wait);
  if (opened.state != OpenedSecret::State::Opened) return std::nullopt;
  return std::move(opened.plain);
}

bool unlock_secret(std::string_view stored, std::chrono::milliseconds wait) {
  if (!could_be_sealed_secret(stored) || !session_bus_configured()) return false;
  auto exchange = exchange_with_store(wait, Mode::Unlock);
  if (exchange->answer.kind != StoreAnswer::Found) return false;
  auto plain = open_sealed(exchange->holder.key, stored);
  if (!plain) return false;
  OPENSSL_cleanse(plain->data(), plain->size());
  return true;
}

void wipe(void* data, std::size_t size) noexcept {
  OPENSSL_cleanse(data, size);
}

}  // namespace talvor::platform
