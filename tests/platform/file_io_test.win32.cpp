/*
 * Checks file replacement, reads, private directories, locks and appending on Windows, with real
 * files in a temporary folder for each test. Several names hold non-ASCII characters, so a path
 * forced through a narrow code page could miss its file. Where a write has to fail, no_space is
 * installed as the write call and removed right after the one call under test.
 */
#include "platform/file_io.h"
#include "platform/file_io_faults.h"
#include "support/files.h"
#include "support/temp_folder.win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace talvor::platform {
namespace {

using talvor::test::file_contents;

namespace fs = std::filesystem;

// Fails before any byte goes out. The reason travels in errno, although a failed open reports a
// Windows code such as ERROR_FILE_NOT_FOUND.
long no_space(NativeHandle, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

TEST(WindowsFileIo, ReplaceSwitchesTheWholeFileAndLeavesNoTemporary) {
  testing::TempFolder temp;
  const fs::path target = temp.path() / L"invite_key \u00e5";
  ASSERT_TRUE(replace_file(target, "first").has_value());
  // Unlike the first call, this one finds the target already there and has to take its place.
  ASSERT_TRUE(replace_file(target, std::string(100000, 'x')).has_value());
  EXPECT_EQ(file_contents(target), std::string(100000, 'x'));
  const fs::path named = temp.path() / L"current.json.tmp";
  ASSERT_TRUE(replace_file(target, "third", {named}).has_value());
  EXPECT_EQ(file_contents(target), "third");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) entries += entry.exists();
  // The target alone is left: neither the unique temporaries of the first two calls nor the named
  // one of the third may remain.
  EXPECT_EQ(entries, 1);

  faults::set_write_call(&no_space);
  auto failed = replace_file(target, "lost");
  // Cleared before an assertion can return, or the tests that follow would be unable to write.
  faults::set_write_call(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().operation, "write");
  EXPECT_EQ(file_contents(target), "third");
  entries = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) entries += entry.exists();
  EXPECT_EQ(entries, 1) << "the unique temporary is removed after a failure";
}

TEST(WindowsFileIo, ReadsStopOnlyAtTheEnd) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / L"\u65e5.bin";
  std::string bytes(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, including zero, line ends and 0x1A,
  // which a text-mode read would alter.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << bytes;

  auto opened = open_file(file, OpenFor::Read);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The fallback is a value the comparison rejects, so an error fails the check instead of passing
  // unnoticed.
  EXPECT_EQ(file_size(opened->get()).value_or(0), bytes.size());
  EXPECT_EQ(read_all(opened->get()).value_or(""), bytes);
  std::string tail(100, '\0');
  // Starting 40 bytes before the end, a request for 100 yields the 40 that exist.
  EXPECT_EQ(pread_all(opened->get(), tail.data(), tail.size(), bytes.size() - 40).value_or(0), 40u);
  EXPECT_EQ(tail.substr(0, 40), bytes.substr(bytes.size() - 40));
  // Reading from beyond the end is a success with 0 bytes; the fallback of 99 keeps an error from
  // looking the same.
  EXPECT_EQ(pread_all(opened->get(), tail.data(), 10, bytes.size() + 5).value_or(99), 0u);
  EXPECT_TRUE(close_file(*opened).has_value());
}

TEST(WindowsFileIo, SmallFileReadsOnlyRegularFilesUpToTheLimit) {
  testing::TempFolder temp;
  const fs::path file = temp.path() / L"current.json";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'r');
  // The limit is inclusive: 5000 bytes pass a limit of 5000, while 4999 gives an error rather than
  // the first 4999 bytes.
  EXPECT_EQ(read_small_file(file, 5000).value_or("none"), std::string(5000, 'r'));
  EXPECT_FALSE(read_small_file(file, 4999).has_value());
  fs::create_directory(temp.path() / L"folder");
  EXPECT_FALSE(read_small_file(temp.path() / L"folder").has_value());
  EXPECT_FALSE(read_small_file(temp.path() / L"missing").has_value());
  EXPECT_FALSE(read_small_file(L"NUL").has_value()) << "a device is no regular file";
}

TEST(WindowsFileIo, NamedTemporaryIsCreatedAnewNeverWrittenThrough) {
  testing::TempFolder temp;
  const fs::path target = temp.path() / L"current.json";
  const fs::path named = temp.path() / L"current.json.tmp";
  const fs::path outside = temp.path() / L"outside.txt";
  std::ofstream(outside, std::ios::binary) << "the player's";
  // A second name of a file elsewhere: a truncation would empty it.
  ASSERT_TRUE(::CreateHardLinkW(named.c_str(), outside.c_str(), nullptr));
  // The old link has to be dropped as a name and a new file made there. Both names share one file,
  // so writing into it would put "record" into outside.txt.
  ASSERT_TRUE(replace_file(target, "record", {named}).has_value());
  EXPECT_EQ(file_contents(target), "record");
  EXPECT_EQ(file_contents(outside), "the player's");
  EXPECT_FALSE(fs::exists(named));
}

TEST(WindowsFileIo, ErrorsNameTheOperationThePathAndTheSystemText) {
  testing::TempFolder temp;
  auto missing = open_file(temp.path() / L"absent", OpenFor::Read);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().operation, "open");
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing.error().message().find("absent: "), std::string::npos)
      << missing.error().message();
  // The system text depends on the display language of Windows, so only its length is checked.
  EXPECT_GT(missing.error().text.size(), 3u);

  std::ofstream(temp.path() / L"file") << "x";
  // A plain file in the way is an error, whereas a directory that already exists is accepted, so
  // the call can be repeated.
  EXPECT_FALSE(create_private_directory(temp.path() / L"file").has_value());
  EXPECT_TRUE(create_private_directory(temp.path() / L"dir \u00e5").has_value());
  EXPECT_TRUE(create_private_directory(temp.path() / L"dir \u00e5").has_value());
  EXPECT_TRUE(fs::is_directory(temp.path() / L"dir \u00e5"));
  EXPECT_TRUE(make_directory_private(temp.path() / L"dir \u00e5").has_value());
}

TEST(WindowsFileIo, OneLockHolderPerFile) {
  testing::TempFolder temp;
  const fs::path lock = temp.path() / L"launcher.lock";
  auto first = open_file(lock, OpenFor::Lock);
  // The second open must succeed while the first handle is still open; the two compete for the
  // lock, not for the file.
  auto second = open_file(lock, OpenFor::Lock);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock_exclusive(first->get(), false).value_or(false), true);
  // A lock held elsewhere is a successful answer of false. The fallback is the opposite of what is
  // expected, so an error cannot pass for it.
  EXPECT_EQ(lock_exclusive(second->get(), false).value_or(true), false);
  first->reset();
  // Closing the first handle has released its lock, so the second handle can now take it.
  EXPECT_EQ(lock_exclusive(second->get(), true).value_or(false), true);
}

TEST(WindowsFileIo, AppendAddsAndSyncs) {
  testing::TempFolder temp;
  const fs::path log = temp.path() / L"wine.log";
  // The file is opened afresh for each line, so the second line has to land after the first rather
  // than replace it.
  for (const char* line : {"one\n", "two\n"}) {
    auto opened = open_file(log, OpenFor::Append);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(write_all(opened->get(), line).has_value());
    EXPECT_TRUE(sync_file(opened->get()).has_value());
  }
  EXPECT_EQ(file_contents(log), "one\ntwo\n");
  EXPECT_TRUE(sync_file_system(temp.path()).has_value());
}

}  // namespace
}  // namespace talvor::platform
