#include "install/current_install.h"
#include "install/dir_swap.h"
#include "install/durable.h"
#include "windows/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace talvor::install {
namespace {

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(RecordSwitch, TheRecordIsReplacedInAFolderWithANonAsciiName) {
  testing::TempFolder temp;
  const auto data = temp.path() / L"Daten \u00e4\u00f6\u00fc \u65e5\u672c";
  std::filesystem::create_directories(data);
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

TEST(RecordSwitch, ReplaceFileSwitchesInOneStepOrNotAtAll) {
  testing::TempFolder temp;
  const auto record = temp.path() / L"current.json";
  const auto next = temp.path() / L"current.json.tmp";
  write(record, "old");
  write(next, "new");
  ASSERT_FALSE(replace_file(next, record));
  EXPECT_EQ(contents(record), "new");
  EXPECT_FALSE(std::filesystem::exists(next));
  EXPECT_TRUE(replace_file(temp.path() / L"absent", record));
  EXPECT_EQ(contents(record), "new");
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

  ASSERT_FALSE(exchange_directories(staging, target));
  EXPECT_EQ(contents(target / L"\u00e5" / L"Talvor.exe"), "new");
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
  std::FILE* file = open_file(temp.path() / L"\u00e9.txt", "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("x", file);
  EXPECT_FALSE(flush_to_disk(file));
  std::fclose(file);
  EXPECT_EQ(contents(temp.path() / L"\u00e9.txt"), "x");
  EXPECT_FALSE(sync_file_system(temp.path()));
  EXPECT_FALSE(sync_directory(temp.path()));
  EXPECT_TRUE(sync_file_system(temp.path() / L"absent"));
}

}  // namespace
}  // namespace talvor::install
