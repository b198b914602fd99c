#include "platform/secret.h"

#include "platform/env_override.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using talvor::platform::is_protected_blob;
using talvor::platform::protect_secret;
using talvor::platform::unprotect_secret;

// With no Secret Service in reach the secret comes back as it is, marked for
// a private file, and promptly: there is nothing to wait for.
TEST(SecretWithoutSecretService, FallsBackToPlainBytesForAPrivateFile) {
  talvor::test::TempDir tmp;
  struct Case {
    std::optional<std::string> bus_address;
    std::optional<std::string> runtime_dir;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},  // no bus configured at all
      {"", tmp.path().string()},     // empty address, no bus socket there
      {"unix:path=" + (tmp / "nobody-listens").string(), std::nullopt},
      {"not-a-transport:", std::nullopt},
      {"tcp:host=127.0.0.1,port=1", std::nullopt},  // nothing listens on port 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus_address.value_or("<unset>"));
    talvor::test::EnvOverride env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    env.set("XDG_RUNTIME_DIR", c.runtime_dir);
    auto sealed = protect_secret("k\xc3\xa9y with spaces");
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_TRUE(sealed->needs_private_file);
    EXPECT_EQ(sealed->bytes, "k\xc3\xa9y with spaces");
    EXPECT_FALSE(is_protected_blob(sealed->bytes));
  }
}

TEST(SecretWithoutSecretService, BlobsCannotBeOpened) {
  talvor::test::TempDir tmp;
  talvor::test::EnvOverride env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "nobody-listens").string());
  const std::string blob = std::string("\xffTK\x01", 4) + std::string(12 + 5 + 16, '\x07');
  EXPECT_TRUE(is_protected_blob(blob));
  EXPECT_EQ(unprotect_secret(blob), std::nullopt);
  // Plain text is never taken for a blob.
  EXPECT_FALSE(is_protected_blob("TK\x01 plain"));
  EXPECT_EQ(unprotect_secret("plain"), std::nullopt);
}

}  // namespace
