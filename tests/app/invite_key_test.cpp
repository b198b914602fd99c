#include "app/invite_key.h"

#include "platform/env_override.h"
#include "platform/file_io_faults.h"
#include "platform/secret.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

using talvor::test::file_contents;

namespace fs = std::filesystem;
using talvor::app::read_invite_key;
using talvor::app::set_invite_key;
using talvor::app::trim_white_space;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\tabc\t", "abc"},
      {"\r\nabc\r\n", "abc"},
      {"\x0b\x0c"
       "abc\x0b\x0c",
       "abc"},
      {"\xc2\x85"
       "abc\xc2\x85",
       "abc"},  // U+0085 NEXT LINE
      {"\xc2\xa0"
       "abc\xc2\xa0",
       "abc"},  // U+00A0 NO-BREAK SPACE
      {"\xe1\x9a\x80"
       "abc\xe1\x9a\x80",
       "abc"},  // U+1680 OGHAM SPACE MARK
      {"\xe2\x80\x80"
       "abc\xe2\x80\x8a",
       "abc"},  // U+2000, U+200A
      {"\xe2\x80\x83"
       "abc\xe2\x80\x83",
       "abc"},  // U+2003 EM SPACE
      {"\xe2\x80\xa8"
       "abc\xe2\x80\xa9",
       "abc"},  // U+2028, U+2029
      {"\xe2\x80\xaf"
       "abc\xe2\x81\x9f",
       "abc"},  // U+202F, U+205F
      {"\xe3\x80\x80"
       "abc\xe3\x80\x80",
       "abc"},  // U+3000 IDEOGRAPHIC SPACE
      {" \t\xc2\xa0\xe3\x80\x80\r\n", ""},
      {"", ""},
      // Inside the key everything stays.
      {" a b\tc\xc2\xa0"
       "d\n",
       "a b\tc\xc2\xa0"
       "d"},
      // Look-alikes without the White_Space property stay.
      {"\xe2\x80\x8b"
       "abc\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "abc\xe2\x80\x8b"},  // U+200B
      {"\xef\xbb\xbf"
       "abc",
       "\xef\xbb\xbf"
       "abc"},  // U+FEFF
      {"\xc2\xad"
       "abc",
       "\xc2\xad"
       "abc"},  // U+00AD
      // Characters whose last byte equals a space's byte are not spaces.
      {"abc\xc5\xa0", "abc\xc5\xa0"},                  // U+0160 ends in A0 like U+00A0
      {"abc\xea\x80\xa0", "abc\xea\x80\xa0"},          // U+A020
      {"abc\xe2\x80\x80\xa0", "abc\xe2\x80\x80\xa0"},  // stray continuation byte
      {"\xa0"
       "abc",
       "\xa0"
       "abc"},  // lone continuation byte
      {" \xff"
       "abc\xff ",
       "\xff"
       "abc\xff"},  // invalid bytes end the trim
      {"\xc0\xa0"
       "abc",
       "\xc0\xa0"
       "abc"},  // overlong NBSP is not NBSP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// Every test here runs with no Secret Service in reach and its own data
// folder, so it neither depends on nor touches the developer's session.
class InviteKeyWithoutSecretService : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string());
    context_.data_dir = dir();
  }
  fs::path dir() const { return tmp_ / "data" / "com.kestrelworks.talvor-launcher"; }
  std::expected<void, std::string> set_invite_key(std::string_view key) {
    return talvor::app::set_invite_key(context_, key);
  }

  talvor::test::TempDir tmp_;
  talvor::test::EnvOverride env_;
  talvor::app::Context context_;
};

TEST_F(InviteKeyWithoutSecretService, StoresTrimmedKeyInPrivateFileAndReadsItBack) {
  ASSERT_TRUE(set_invite_key("\xc2\xa0 alpha key-1\r\n").has_value());
  EXPECT_EQ(file_contents(dir() / "invite_key"), "alpha key-1");
  EXPECT_EQ(mode_of(dir() / "invite_key"), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(read_invite_key(dir()), "alpha key-1");

  // The second key replaces the first, and a folder that had become readable
  // by others is made private again.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(set_invite_key("second").has_value());
  EXPECT_EQ(read_invite_key(dir()), "second");
  EXPECT_EQ(mode_of(dir()), 0700u);
  // No temporary files are left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(InviteKeyWithoutSecretService, BlankKeyIsRefusedAndChangesNothing) {
  for (const char* blank : {"", "   ", "\t\r\n", "\xe3\x80\x80\xc2\xa0"}) {
    auto result = set_invite_key(blank);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "invite key is empty");
  }
  // Not even the data directory was created.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));

  ASSERT_TRUE(set_invite_key("kept").has_value());
  ASSERT_FALSE(set_invite_key(" \n ").has_value());
  EXPECT_EQ(read_invite_key(dir()), "kept");
}

TEST_F(InviteKeyWithoutSecretService, KeyThatWouldNotReadBackIsRefused) {
  ASSERT_TRUE(set_invite_key("kept").has_value());
  auto result = set_invite_key("caf\xe9");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invite key is not valid UTF-8");
  EXPECT_EQ(read_invite_key(dir()), "kept");
}

TEST_F(InviteKeyWithoutSecretService, FailuresCarryTheOsErrorText) {
  // The data directory cannot be created.
  write_bytes(tmp_ / "data", "a file where the folder should be");
  auto result = set_invite_key("key");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory");
  fs::remove(tmp_ / "data");

  // The key file cannot be replaced.
  fs::create_directories(dir() / "invite_key" / "occupied");
  result = set_invite_key("key");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_invite_key(dir()), std::nullopt);
}

TEST_F(InviteKeyWithoutSecretService, AFullDiskKeepsTheOldKeyAndSaysSo) {
  ASSERT_TRUE(set_invite_key("kept").has_value());
  // The first write is interrupted and retried; the second finds no space.
  static int calls;
  calls = 0;
  talvor::platform::faults::set_write_call(
      [](talvor::platform::NativeHandle, const void*, std::size_t) -> long {
        errno = ++calls == 1 ? EINTR : ENOSPC;
        return -1;
      });
  auto result = set_invite_key("replacement");
  talvor::platform::faults::set_write_call(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No space left on device");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_invite_key(dir()), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(InviteKeyWithoutSecretService, ReadsPlainTextAndTreatsEverythingElseAsNoKey) {
  fs::create_directories(dir());
  struct Case {
    std::optional<std::string> content;  // none: no file at all
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain-key", "plain-key"},
      {"  plain key \n", "plain key"},
      {"\xe3\x80\x80"
       "k\xc3\xa9y\xc2\xa0",
       "k\xc3\xa9y"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n\xc2\xa0", std::nullopt},
      {"caf\xe9", std::nullopt},  // Latin-1, not UTF-8
      {"\xff\xfe"
       "k\0e\0y\0",
       std::nullopt},  // UTF-16
      {"\xed\xa0\x80"
       "key",
       std::nullopt},  // encoded surrogate
      // A sealed blob with no keyring in reach can never be opened: no key,
      // so the page asks for one again.
      {std::string("\xffTK\x01", 4) + std::string(40, 'x'), std::nullopt},
      {std::string("\xffTK\x01", 4), std::nullopt},  // a cut blob
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    fs::remove(dir() / "invite_key");
    if (c.content) write_bytes(dir() / "invite_key", *c.content);
    EXPECT_EQ(read_invite_key(dir()), c.expected);
    // The status says a key is stored exactly when the update finds one.
    EXPECT_EQ(talvor::app::has_invite_key(dir()), c.expected.has_value());
  }
  fs::remove(dir() / "invite_key");
  fs::create_directory(dir() / "invite_key");
  EXPECT_EQ(read_invite_key(dir()), std::nullopt);
  EXPECT_FALSE(talvor::app::has_invite_key(dir()));
}

TEST_F(InviteKeyWithoutSecretService, ReaderNeverSeesAHalfWrittenKey) {
  const std::string first(3000, 'a');
  const std::string second(5000, 'b');
  ASSERT_TRUE(set_invite_key(first).has_value());
  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;
  std::thread reader([&] {
    while (!done) {
      auto key = read_invite_key(dir());
      if (key != first && key != second) ++bad_reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(set_invite_key(i % 2 ? first : second).has_value());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
}

}  // namespace
