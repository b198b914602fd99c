/*
 * Checks the platform layer on Windows: the roaming folder against APPDATA, and secrets sealed by
 * protect_secret and opened again by unprotect_secret.
 */
#include "platform/data_dir.h"
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace talvor::platform {
namespace {

TEST(RoamingAppDataFolder, IsTheUsersRoamingFolder) {
  const wchar_t* app_data = ::_wgetenv(L"APPDATA");
  ASSERT_NE(app_data, nullptr);
  auto folder = roaming_app_data_folder(process_environment());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(*folder, std::filesystem::path(app_data));
}

TEST(ProtectSecret, SealsForThisUserAndNeverKeepsTheKeyInTheClear) {
  // The two-byte UTF-8 letter makes the round trip cover bytes outside ASCII.
  const std::string key = "T4LV-\xc3\xa5-invite-key-0123456789";
  auto sealed = protect_secret(key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_FALSE(sealed->needs_private_file);
  EXPECT_TRUE(is_protected_blob(sealed->bytes));
  EXPECT_TRUE(could_be_sealed_secret(sealed->bytes));
  // Searches for a piece of the key, so a seal that held even that part in plain form would fail.
  EXPECT_EQ(sealed->bytes.find("invite-key"), std::string::npos);
  EXPECT_EQ(unprotect_secret(sealed->bytes), key);

  // Two seals of one key differ, and both open.
  auto again = protect_secret(key);
  ASSERT_TRUE(again.has_value());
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
  // Covers a changed last byte, a seal one byte short, plain text, a four-byte prefix with nothing
  // behind it and an empty string. Each must open to nullopt, not to a partial key.
  for (const std::string& stored :
       {tampered, truncated, std::string("key"), std::string("\xffTD\x01", 4), std::string()}) {
    EXPECT_EQ(unprotect_secret(stored), std::nullopt);
  }
  EXPECT_FALSE(is_protected_blob("plain key"));
}

}  // namespace
}  // namespace talvor::platform
