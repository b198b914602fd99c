// Runs only inside run_in_bus_session.sh, which provides a private session bus
// with a real gnome-keyring ("keyring") or a Secret Service that never
// answers ("stalled"); run directly, every test here is skipped.

#include "app/invite_key.h"
#include "platform/secret.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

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

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SecretServiceKeyring : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_bus_mode("keyring")) GTEST_SKIP() << "needs run_in_bus_session.sh keyring";
    context_.data_dir = dir();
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

  const std::string on_disk = file_bytes(key_file());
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
  const std::string blob = file_bytes(key_file());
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
  const std::string old_blob = file_bytes(key_file());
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

TEST_F(SecretServiceKeyring, LockedKeyringRefusesTheKeyAndKeepsTheSealedOne) {
  ASSERT_TRUE(set_invite_key("alpha").has_value());
  const std::string sealed_alpha = file_bytes(key_file());
  ASSERT_TRUE(talvor::platform::is_protected_blob(sealed_alpha));
  ASSERT_NO_FATAL_FAILURE(lock_default_keyring());

  // Nothing goes to disk in the clear while a keyring exists: the store
  // fails with a text that says what to do, and the sealed key stays.
  auto stored = set_invite_key("gamma-secret");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "the keyring is locked: unlock it and save the invite key again");
  EXPECT_EQ(file_bytes(key_file()), sealed_alpha);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(file_bytes(entry.path()).find("gamma"), std::string::npos) << entry.path();
  }
  auto sealed = talvor::platform::protect_secret("gamma", 2s);
  ASSERT_FALSE(sealed.has_value());

  // The status counts the sealed key as stored without asking the keyring;
  // opening it (what update does) finds the keyring locked and gives none,
  // without hanging.
  EXPECT_TRUE(talvor::app::has_invite_key(dir()));
  EXPECT_EQ(talvor::platform::unprotect_secret(sealed_alpha, 2s), std::nullopt);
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
}

}  // namespace
