#include "install/archive.h"
#include "install/remove_tree.h"
#include "runtime/file_lock.h"
#include "runtime/runtime.h"
#include "support/temp_folder.win32.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace talvor {
namespace {

namespace fs = std::filesystem;

TEST(WindowsArchiveDigest, HashesFilesOfAnyNameAndSaysWhatDiffers) {
  testing::TempFolder temp;
  const fs::path archive = temp.path() / L"T\u00e4lvor \u65e5 1.1.0.zip";
  std::ofstream(archive, std::ios::binary) << std::string(1000000, 'a');
  const char* digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_TRUE(install::verify_archive_digest(archive, digest).has_value());
  EXPECT_TRUE(install::verify_archive_digest(archive,
                                             "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E"
                                             "046D39CCC7112CD0")
                  .has_value());
  auto wrong = install::verify_archive_digest(archive, std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find(digest), std::string::npos) << wrong.error().text();
  EXPECT_FALSE(install::verify_archive_digest(temp.path() / L"absent.zip", digest).has_value());
}

TEST(WindowsRemoveTree, RemovesNestedFoldersWithNonAsciiNames) {
  testing::TempFolder temp;
  const fs::path tree = temp.path() / L"versions" / L"1.0.0";
  fs::create_directories(tree / L"\u00e5" / L"\u00df");
  std::ofstream(tree / L"\u00e5" / L"\u00df" / L"Talvor.exe") << "x";
  EXPECT_FALSE(install::remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(temp.path() / L"versions"));
}

// Names the native calls take as they are but the Win32 path rules would
// change (a device name, a trailing dot or space): an archive can bring them,
// so a tree holding them must still go away. They are made here through the
// \\?\ prefix, which skips those rules as the unpacker's native calls do.
TEST(WindowsRemoveTree, RemovesNamesThePathRulesWouldChange) {
  testing::TempFolder temp;
  const fs::path tree = temp.path() / L"versions" / L"1.0.0";
  fs::create_directories(tree);
  const std::wstring raw = L"\\\\?\\" + tree.wstring();
  for (const wchar_t* folder : {L"\\aux", L"\\d.", L"\\d "}) {
    ASSERT_TRUE(::CreateDirectoryW((raw + folder).c_str(), nullptr)) << ::GetLastError();
  }
  for (const wchar_t* file : {L"\\aux\\x.", L"\\d.\\x ", L"\\d \\aux", L"\\nul", L"\\x."}) {
    HANDLE h = ::CreateFileW((raw + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(h);
  }
  EXPECT_FALSE(install::remove_tree(tree));
  EXPECT_EQ(::GetFileAttributesW(raw.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(fs::exists(temp.path() / L"versions"));
}

TEST(WindowsFileLock, ASecondLockerWaitsUntilTheFirstLetsGo) {
  testing::TempFolder temp;
  const fs::path path = temp.path() / L"launcher.lock";
  auto lock = [&](std::function<void()> on_wait) {
    return asio::co_spawn(runtime::Runtime::global().workers(),
                          runtime::lock_file(path, std::move(on_wait)), asio::use_future);
  };
  auto first = lock([] {}).get();
  ASSERT_TRUE(first.has_value()) << first.error();
  std::promise<void> waiting;
  auto second = lock([&] { waiting.set_value(); });
  // Without a working lock the second would never wait; fail instead of hanging.
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  first->reset();
  auto taken = second.get();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(taken->owns());
}

}  // namespace
}  // namespace talvor
