/*
 * Tests the steps that switch an install on Windows: replacing the current.json record, exchanging
 * two folders, and flushing files to disk. Each test works in a temporary folder of its own,
 * mostly with names outside ASCII, and inspects the disk afterwards for both the result and
 * leftover temporary names.
 */
#include "install/current_install.h"
#include "install/dir_swap.h"
#include "platform/file_io.h"
#include "windows/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace talvor::install {
namespace {

// A file that cannot be opened reads as empty, so a missing file fails the comparisons with
// non-empty text.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary and closes at the end of the statement, so no open handle is left when
// folders are renamed.
void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(RecordSwitch, TheRecordIsReplacedInAFolderWithANonAsciiName) {
  testing::TempFolder temp;
  const auto data = temp.path() / L"Daten \u00e4\u00f6\u00fc \u65e5\u672c";
  std::filesystem::create_directories(data);
  // u8string yields char8_t units, which are copied one by one into the std::string as UTF-8
  // bytes.
  const auto path = (data / L"versions" / L"1.0.0").u8string();
  const CurrentInstall first{"1.0.0", std::string(path.begin(), path.end())};
  ASSERT_TRUE(write_current_install(data, first).has_value());
  EXPECT_EQ(read_current_install(data)->install_path, first.install_path);

  const CurrentInstall second{"1.1.0", "C:\\games\\T\xc3\xa4lvor"};
  ASSERT_TRUE(write_current_install(data, second).has_value());
  const auto read = read_current_install(data);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, "1.1.0");
  EXPECT_EQ(read->install_path, second.install_path);
  EXPECT_FALSE(std::filesystem::exists(data / L"current.json.tmp"));
}

TEST(RecordSwitch, AFailedSwitchLeavesWhatWasThereAndItsTemporaryFile) {
  testing::TempFolder temp;
  const auto data = temp.path() / L"\u00e9";
  // Something a file cannot be renamed over.
  std::filesystem::create_directories(data / L"current.json" / L"inside");
  // The folder named current.json blocks the final rename, by which time the temporary file has
  // been written.
  const auto blocked = write_current_install(data, {"1.1.0", "C:\\new"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, InstallError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(data / L"current.json" / L"inside"));
  EXPECT_TRUE(std::filesystem::exists(data / L"current.json.tmp"));
  EXPECT_FALSE(read_current_install(data).has_value());
}

TEST(ExchangeDirectories, SwapsTwoFoldersAndLeavesNothingParked) {
  testing::TempFolder temp;
  const auto staging = temp.path() / L"1.1.0.staging";
  const auto target = temp.path() / L"1.1.0";
  std::filesystem::create_directories(staging / L"\u00e5");
  std::filesystem::create_directories(target);
  write(staging / L"\u00e5" / L"Talvor.exe", "new");
  write(target / L"Talvor.exe", "old");
  // A leftover of an earlier cut-short swap is cleared first.
  std::filesystem::create_directories(temp.path() / L"1.1.0.parked" / L"junk");

  // The result tests false on success and true on failure, as the call with an absent source below
  // shows.
  ASSERT_FALSE(exchange_directories(staging, target));
  EXPECT_EQ(contents(target / L"\u00e5" / L"Talvor.exe"), "new");
  // The old content is now under the staging name: the folders trade places, and neither is
  // deleted.
  EXPECT_EQ(contents(staging / L"Talvor.exe"), "old");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / L"1.1.0.parked"));

  // A missing source leaves the target where it was.
  EXPECT_TRUE(exchange_directories(temp.path() / L"absent", target));
  EXPECT_TRUE(std::filesystem::exists(target / L"\u00e5" / L"Talvor.exe"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / L"1.1.0.parked"));
}

TEST(Durable, FlushesFilesAndWholeTrees) {
  testing::TempFolder temp;
  std::filesystem::create_directories(temp.path() / L"a" / L"\u00df");
  write(temp.path() / L"a" / L"\u00df" / L"f", "bytes");
  {
    // The inner scope ends the file object's life before contents opens the same path.
    auto file = platform::open_file(temp.path() / L"\u00e9.txt", platform::OpenFor::Replace);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(platform::write_all(file->get(), "x").has_value());
    EXPECT_TRUE(platform::sync_file(file->get()).has_value());
  }
  EXPECT_EQ(contents(temp.path() / L"\u00e9.txt"), "x");
  EXPECT_TRUE(platform::sync_file_system(temp.path()).has_value());
  EXPECT_TRUE(platform::sync_directory(temp.path()).has_value());
  EXPECT_FALSE(platform::sync_file_system(temp.path() / L"absent").has_value());
}

}  // namespace
}  // namespace talvor::install
