/*
 * Checks the roaming data folder and the sealing of a secret against what Windows itself does.
 * system_sealed makes blobs for unprotect_secret to open, and system_opened opens what
 * protect_secret made, so the stored form is compared with the system's and not only with itself.
 * Blobs are tied to the current user, which is why they are made during the run instead of being
 * kept as fixed bytes.
 */
#include "platform/data_dir.h"
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::platform {
namespace {

TEST(RoamingAppDataFolder, IsTheUsersRoamingFolder) {
  const wchar_t* app_data = ::_wgetenv(L"APPDATA");
  // The test has to stop here when the variable is unset, because a path cannot be built from a
  // null pointer.
  ASSERT_NE(app_data, nullptr);
  auto folder = roaming_app_data_folder(process_environment());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(*folder, std::filesystem::path(app_data));
}

// Borrows the bytes, so what the view points to must outlive the blob. The const_cast is needed
// because DATA_BLOB holds a mutable pointer, though the protection calls only read their input.
DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// What the system itself makes of `plain` for this user, as any program that
// stores the key in the documented form writes it.
std::string system_sealed(std::string_view plain, std::string_view entropy = {}) {
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  // Empty entropy is passed as no entropy at all. CRYPTPROTECT_UI_FORBIDDEN makes the call fail
  // where it would otherwise show a prompt and stall an unattended run.
  EXPECT_TRUE(::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out));
  // The system allocated the output and the caller must release it, so the bytes are copied before
  // LocalFree.
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

// What the system opens `sealed` to without entropy, and the description it
// carries; none when it refuses.
std::optional<std::string> system_opened(std::string_view sealed, std::wstring* description) {
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB out{};
  wchar_t* described = nullptr;
  if (!::CryptUnprotectData(&in, &described, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    // On refusal the caller's description keeps its old value.
    return std::nullopt;
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  *description = described != nullptr ? described : L"";
  ::LocalFree(described);
  return plain;
}

TEST(ProtectSecret, TheStoredBytesAreExactlyTheSystemsBlobForThisUser) {
  const std::string key = "T4LV-\xc3\xa5 key";
  auto sealed = protect_secret(key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  // Nothing before the blob, no entropy, no description inside it.
  std::wstring description = L"?";
  EXPECT_EQ(system_opened(sealed->bytes, &description), key);
  // The variable started as "?", so an empty value shows that the blob was opened and carried no
  // description.
  EXPECT_EQ(description, L"");
  EXPECT_NE(sealed->bytes.front(), '\xff');
}

TEST(UnprotectSecret, OpensTheSystemsFormAndTheEarlierPrefixedForm) {
  const std::string key = "k\xc3\xa9y 0123";
  const std::string magic("\xffTD\x01", 4);
  const std::string earlier_entropy = "talvor-launcher invite key";
  struct Case {
    const char* what;
    std::string stored;
    std::optional<std::string> opened;
  };
  // Prefix and entropy have to agree: the prefix calls for the earlier entropy, its absence for
  // none. A mix of the two opens to nothing, even though the key inside was sealed by this same
  // user.
  const Case cases[] = {
      {"the system's blob, no entropy", system_sealed(key), key},
      {"the earlier form: prefix, then a blob with its entropy",
       magic + system_sealed(key, earlier_entropy), key},
      {"another program's blob with its own entropy", system_sealed(key, "other"), std::nullopt},
      {"the prefix before a blob without entropy", magic + system_sealed(key), std::nullopt},
      {"a blob without the earlier prefix but with its entropy",
       system_sealed(key, earlier_entropy), std::nullopt},
      {"the prefix alone", magic, std::nullopt},
      {"a plain key", key, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unprotect_secret(c.stored), c.opened) << c.what;
    // Every blob counts as sealed, whether or not it opens here.
    const bool blob = c.stored.size() > magic.size() && c.stored != key;
    // The plain key is longer than the four-byte prefix, so it is excluded by value above. The
    // prefix alone counts as a protected blob, but it could not be a sealed secret because nothing
    // follows it.
    EXPECT_EQ(is_protected_blob(c.stored), blob || c.stored == magic) << c.what;
    EXPECT_EQ(could_be_sealed_secret(c.stored), blob) << c.what;
  }
}

TEST(ProtectSecret, SealsForThisUserAndNeverKeepsTheKeyInTheClear) {
  const std::string key = "T4LV-\xc3\xa5-invite-key-0123456789";
  auto sealed = protect_secret(key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_FALSE(sealed->needs_private_file);
  EXPECT_TRUE(is_protected_blob(sealed->bytes));
  EXPECT_TRUE(could_be_sealed_secret(sealed->bytes));
  EXPECT_EQ(sealed->bytes.find("invite-key"), std::string::npos);
  EXPECT_EQ(unprotect_secret(sealed->bytes), key);

  // Two seals of one key differ, and both open.
  auto again = protect_secret(key);
  ASSERT_TRUE(again.has_value());
  // The system mixes fresh random data into each seal, so equal keys cannot be recognised by
  // comparing their stored bytes.
  EXPECT_NE(again->bytes, sealed->bytes);
  EXPECT_EQ(unprotect_secret(again->bytes), key);
}

TEST(ProtectSecret, TamperedOrForeignBytesOpenToNothing) {
  auto sealed = protect_secret("key");
  ASSERT_TRUE(sealed.has_value());
  std::string tampered = sealed->bytes;
  // The seal ends with its signature over the encrypted key.
  tampered.back() ^= 0x01;
  std::string truncated = sealed->bytes.substr(0, sealed->bytes.size() - 1);
  for (const std::string& stored :
       {tampered, truncated, std::string("key"), std::string("\xffTD\x01", 4), std::string()}) {
    // Damage, plain text, the bare prefix and an empty string come back as the same nullopt, so a
    // caller cannot tell them apart by this call.
    EXPECT_EQ(unprotect_secret(stored), std::nullopt);
  }
  EXPECT_FALSE(is_protected_blob("plain key"));
}

}  // namespace
}  // namespace talvor::platform
