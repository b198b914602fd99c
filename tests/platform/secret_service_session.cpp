// Runs only inside run_in_bus_session.sh, which provides a private session bus
// with a real gnome-keyring ("keyring") or a Secret Service that never
// answers ("stalled"); run directly, every test here is skipped.

#include "app/dispatcher.h"
#include "app/invite_key.h"
#include "platform/secret.h"
#include "runtime/op_lock.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

namespace {

using talvor::test::file_contents;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_bus_mode(const char* mode) {
  const char* current = std::getenv("TALVOR_TEST_BUS_MODE");
  return current != nullptr && std::string(current) == mode;
}

// The launcher's item, looked up the way any other Secret Service client would.
const SecretSchema* launcher_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kestrelworks.talvor-launcher.invite-key-protection";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key-version";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

GHashTable* launcher_attributes() {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("key-version"), const_cast<char*>("1"));
  return table;
}

std::optional<std::string> stored_protection_key() {
  GHashTable* attributes = launcher_attributes();
  GError* error = nullptr;
  gchar* value = secret_password_lookupv_sync(launcher_schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void forget_protection_key() {
  GHashTable* attributes = launcher_attributes();
  GError* error = nullptr;
  secret_password_clearv_sync(launcher_schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class NoProgress final : public talvor::app::ProgressEmitter {
 public:
  void emit_update_progress(const talvor::app::UpdateProgress&) override {}
};

// Runs the update command as the window does, through the dispatcher, and
// says what it found: it stops with "no invite key stored" before anything
// else, and with a key goes on to the gate, which is no URL at all here.
std::string what_update_finds(const talvor::app::Context& context) {
  talvor::runtime::OpLock lock;
  NoProgress progress;
  talvor::app::Dispatcher dispatcher(context, lock, progress);
  std::promise<talvor::app::CommandOutcome> replied;
  auto outcome = replied.get_future();
  EXPECT_TRUE(dispatcher.dispatch(
      "update", "{}", [&replied](talvor::app::CommandOutcome o) { replied.set_value(o); }));
  const talvor::app::CommandOutcome got = outcome.get();
  if (!got.ok && got.payload == "no invite key stored") return "no key";
  if (!got.ok && got.payload.starts_with("network error: builder error")) return "a key";
  return "unexpected: " + got.payload;
}

class SecretServiceKeyring : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_bus_mode("keyring")) GTEST_SKIP() << "needs run_in_bus_session.sh keyring";
    context_.data_dir = dir();
    context_.gate_url = "no gate here";
    context_.blocking = talvor::runtime::Runtime::global().blocking();
    forget_protection_key();
  }
  std::expected<void, std::string> set_invite_key(std::string_view key) {
    return talvor::app::set_invite_key(context_, key);
  }
  fs::path dir() const { return tmp_ / "data" / "com.kestrelworks.talvor-launcher"; }
  fs::path key_file() const { return dir() / "invite_key"; }

  talvor::test::TempDir tmp_;
  talvor::app::Context context_;
};

TEST_F(SecretServiceKeyring, KeyIsSealedOnDiskAndReadsBack) {
  const std::string key = "alpha-7f3c secret";
  ASSERT_TRUE(set_invite_key("  " + key + "\r\n").has_value());

  const std::string on_disk = file_contents(key_file());
  EXPECT_TRUE(talvor::platform::is_protected_blob(on_disk));
  EXPECT_EQ(on_disk.find("alpha"), std::string::npos);
  EXPECT_EQ(on_disk.find("secret"), std::string::npos);
  EXPECT_EQ(on_disk.size(), 4 + 12 + key.size() + 16);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(talvor::app::read_invite_key(dir()), key);

  // The per-user key was made on the first store and is reused afterwards.
  auto protection_key = stored_protection_key();
  ASSERT_TRUE(protection_key.has_value());
  EXPECT_EQ(protection_key->size(), 64u);
  ASSERT_TRUE(set_invite_key("beta").has_value());
  EXPECT_EQ(stored_protection_key(), protection_key);
  EXPECT_EQ(talvor::app::read_invite_key(dir()), "beta");

  // Same secret, fresh nonce: two blobs never repeat.
  auto first = talvor::platform::protect_secret("same");
  auto second = talvor::platform::protect_secret("same");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->needs_private_file);
  EXPECT_NE(first->bytes, second->bytes);
  EXPECT_EQ(talvor::platform::unprotect_secret(first->bytes), "same");
  EXPECT_EQ(talvor::platform::unprotect_secret(second->bytes), "same");
}

TEST_F(SecretServiceKeyring, ChangedBlobsReadAsNoKey) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  const std::string blob = file_contents(key_file());
  ASSERT_EQ(talvor::app::read_invite_key(dir()), "alpha");

  auto flipped = [&](std::size_t at) {
    std::string copy = blob;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  const std::string variants[] = {
      flipped(3),                // format version
      flipped(4),                // nonce
      flipped(16),               // ciphertext
      flipped(blob.size() - 1),  // tag
      blob.substr(0, blob.size() - 1),
      blob.substr(0, 4 + 12 + 15),
      blob + "x",
  };
  for (const std::string& variant : variants) {
    write_bytes(key_file(), variant);
    EXPECT_EQ(talvor::app::read_invite_key(dir()), std::nullopt) << testing::PrintToString(variant);
  }
}

TEST_F(SecretServiceKeyring, BlobSealedWithAnotherUsersKeyReadsAsNoKey) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  const std::string old_blob = file_contents(key_file());
  const auto old_protection_key = stored_protection_key();

  // Without its key in the keyring, the blob is unreadable.
  forget_protection_key();
  EXPECT_EQ(talvor::app::read_invite_key(dir()), std::nullopt);

  // Another key in the keyring (as for another user or a new keyring).
  ASSERT_TRUE(set_invite_key("beta").has_value());
  EXPECT_NE(stored_protection_key(), old_protection_key);
  EXPECT_EQ(talvor::app::read_invite_key(dir()), "beta");
  write_bytes(key_file(), old_blob);
  EXPECT_EQ(talvor::app::read_invite_key(dir()), std::nullopt);

  // A plain key written by hand is still accepted next to the keyring.
  write_bytes(key_file(), "hand-written\n");
  EXPECT_EQ(talvor::app::read_invite_key(dir()), "hand-written");
}

// Locks the default keyring; unlocking it would need a prompt, and there is
// nobody to answer one on this bus.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;
}

// Unlocks the default keyring with its password, as a login manager does,
// through gnome-keyring's own interface: no prompt involved. The password is
// the one run_in_bus_session.sh gave the throwaway keyring.
void unlock_default_keyring() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  const auto call = [&](const char* interface, const char* method, GVariant* args,
                        const char* reply) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       interface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  };
  GVariant* alias =
      call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  ASSERT_NE(alias, nullptr) << error->message;
  GVariant* session = call("org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  ASSERT_NE(session, nullptr) << error->message;
  const gchar* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  GVariant* ignored = nullptr;
  const gchar* session_path = nullptr;
  g_variant_get(session, "(v&o)", &ignored, &session_path);
  g_variant_unref(ignored);
  const std::string password = "throwaway-test-keyring\n";  // stdin, line break included
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  GVariant* unlocked =
      call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
           g_variant_new("(o@(oayays))", collection, secret), "()");
  g_variant_unref(alias);
  g_variant_unref(session);
  g_object_unref(bus);
  ASSERT_NE(unlocked, nullptr) << error->message;
  g_variant_unref(unlocked);
}

// Counts the unlock requests that anyone sends to the secret store: an unlock
// of a locked keyring is what brings up its prompt. It listens on a
// connection of its own, which this test bus lets see others' calls.
class UnlockRequests {
 public:
  UnlockRequests() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(address, nullptr) << (error ? error->message : "");
    if (address == nullptr) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    if (bus_ == nullptr) return;
    filter_ = g_dbus_connection_add_filter(bus_, &UnlockRequests::seen, this, nullptr);
    GVariant* added = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)",
                      "eavesdrop='true',type='method_call',"
                      "interface='org.freedesktop.Secret.Service',member='Unlock'"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(added, nullptr) << (error ? error->message : "");
    if (added != nullptr) g_variant_unref(added);
  }
  ~UnlockRequests() {
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  UnlockRequests(const UnlockRequests&) = delete;
  UnlockRequests& operator=(const UnlockRequests&) = delete;

  // The requests seen so far. A round trip to the bus first: whatever it
  // routed before it answers has reached this connection by then.
  int count() {
    GVariant* id = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
    return count_.load();
  }

 private:
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                            gpointer self) {
    if (incoming && g_strcmp0(g_dbus_message_get_member(message), "Unlock") == 0) {
      ++static_cast<UnlockRequests*>(self)->count_;
    }
    return message;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> count_ = 0;
};

// What the status reports and what an update then finds always agree, over
// every kind of key file.
TEST_F(SecretServiceKeyring, TheStatusSaysAKeyIsStoredExactlyWhenTheUpdateFindsOne) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  const std::string sealed_alpha = file_contents(key_file());
  // Sealed for this user, but with a protection key the keyring no longer has
  // (reset, or another user's file).
  forget_protection_key();
  ASSERT_TRUE(set_invite_key("beta").has_value());
  const std::string sealed_beta = file_contents(key_file());

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key;
  } cases[] = {
      {"plain key", "plain-key\n", "plain-key"},
      {"blank", " \t\r\n", std::nullopt},
      {"not UTF-8", "caf\xe9", std::nullopt},
      {"magic and garbage", std::string("\xffTK\x01", 4) + std::string(40, 'x'), std::nullopt},
      {"magic alone", std::string("\xffTK\x01", 4), std::nullopt},
      {"sealed and openable", sealed_beta, "beta"},
      {"sealed with a key the keyring lost", sealed_alpha, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(key_file(), c.content);
    EXPECT_EQ(talvor::app::has_invite_key(dir()), c.key.has_value());
    EXPECT_EQ(talvor::app::read_invite_key(dir()), c.key);
    EXPECT_EQ(what_update_finds(context_), c.key ? "a key" : "no key");
  }

  // With no protection key in the keyring at all, a sealed file opens nowhere.
  write_bytes(key_file(), sealed_beta);
  forget_protection_key();
  EXPECT_FALSE(talvor::app::has_invite_key(dir()));
  EXPECT_EQ(what_update_finds(context_), "no key");
}

// A locked keyring is there and will open the key once unlocked: the status
// counts the key without asking (no prompt at a status load). An update whose
// unlock cannot be shown ends at once with no key, holding nothing; once the
// keyring is unlocked the update finds the key.
TEST_F(SecretServiceKeyring, ALockedKeyringCountsAsStoredAndOpensOnceUnlocked) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());
  UnlockRequests unlocks;

  // Status and the key read under the update's lock: no unlock, so no prompt.
  EXPECT_TRUE(talvor::app::has_invite_key(dir()));
  EXPECT_EQ(talvor::app::read_invite_key(dir()), std::nullopt);
  EXPECT_EQ(talvor::platform::open_secret(file_contents(key_file())).state,
            talvor::platform::OpenedSecret::State::Locked);
  EXPECT_EQ(unlocks.count(), 0);

  // No one can answer an unlock prompt on this bus.
  EXPECT_FALSE(talvor::platform::unlock_secret(file_contents(key_file())));
  EXPECT_EQ(unlocks.count(), 1);
  // The update asks for the unlock (before it takes any lock), is refused,
  // and ends with no key.
  EXPECT_EQ(what_update_finds(context_), "no key");
  EXPECT_EQ(unlocks.count(), 2);
  EXPECT_TRUE(talvor::app::has_invite_key(dir()));
  EXPECT_EQ(unlocks.count(), 2);

  ASSERT_NO_FATAL_FAILURE(unlock_default_keyring());
  EXPECT_EQ(talvor::platform::open_secret(file_contents(key_file())).state,
            talvor::platform::OpenedSecret::State::Opened);
  EXPECT_EQ(what_update_finds(context_), "a key");
  EXPECT_EQ(talvor::app::read_invite_key(dir()), "alpha");
}

TEST_F(SecretServiceKeyring, LockedKeyringRefusesTheKeyAndKeepsTheSealedOne) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  const std::string sealed_alpha = file_contents(key_file());
  ASSERT_TRUE(talvor::platform::is_protected_blob(sealed_alpha));
  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());

  // Nothing goes to disk in the clear while a keyring exists: the store
  // fails with a text that says what to do, and the sealed key stays.
  auto stored = set_invite_key("gamma-secret");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "the keyring is locked: unlock it and save the invite key again");
  EXPECT_EQ(file_contents(key_file()), sealed_alpha);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(file_contents(entry.path()).find("gamma"), std::string::npos) << entry.path();
  }
  auto sealed = talvor::platform::protect_secret("gamma", 2s);
  ASSERT_FALSE(sealed.has_value());
  ASSERT_NO_FATAL_FAILURE(unlock_default_keyring());
}

class SecretServiceStalled : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_bus_mode("stalled")) GTEST_SKIP() << "needs run_in_bus_session.sh stalled";
  }
};

TEST_F(SecretServiceStalled, AHungSecretServiceFailsWithinTheWaitAndWritesNothing) {
  for (const char* secret : {"alpha", "beta"}) {  // again, after a call was cut short
    auto sealed = talvor::platform::protect_secret(secret, 200ms);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(),
              "the keyring did not answer in time: unlock it and save the invite key again");
  }
  const std::string blob = std::string("\xffTK\x01", 4) + std::string(12 + 5 + 16, '\x07');
  EXPECT_EQ(talvor::platform::unprotect_secret(blob, 200ms), std::nullopt);
  EXPECT_EQ(talvor::platform::open_secret(blob, 200ms).state,
            talvor::platform::OpenedSecret::State::Unanswered);
  EXPECT_FALSE(talvor::platform::unlock_secret(blob, 200ms));
}

class SecretServiceAbsent : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_bus_mode("absent")) GTEST_SKIP() << "needs run_in_bus_session.sh absent";
  }
};

TEST_F(SecretServiceAbsent, ABusWithoutASecretServiceMeansAPrivatePlainFile) {
  auto sealed = talvor::platform::protect_secret("alpha", 2s);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(sealed->needs_private_file);
  EXPECT_EQ(sealed->bytes, "alpha");

  // Nothing here could ever open a sealed blob.
  const std::string blob = std::string("\xffTK\x01", 4) + std::string(12 + 5 + 16, '\x07');
  EXPECT_EQ(talvor::platform::open_secret(blob, 2s).state,
            talvor::platform::OpenedSecret::State::Unopenable);
  EXPECT_EQ(talvor::platform::open_secret("plain", 2s).state,
            talvor::platform::OpenedSecret::State::NotProtected);
}

}  // namespace
