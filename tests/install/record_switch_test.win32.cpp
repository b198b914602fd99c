/*
 * Checks on Windows, with real folders, how the record of the current install is replaced, how two
 * folders trade places, and how files and trees are flushed. The cases work in temporary folders,
 * largely under names outside ASCII, so a path that loses characters on its way to the system
 * shows up as a failure. The record cases judge a write by reading it back and by whether
 * current.json.tmp remains. Refused renames are staged through hooks, and what the hook hears
 * gathers in one unguarded global list, so cases that use it must run one after another.
 */
#include "install/current_install.h"
#include "install/dir_swap.h"
#include "platform/file_io.h"
#include "platform/test_hooks.win32.h"
#include "platform/wide.win32.h"
#include "support/files.h"
#include "support/temp_folder.win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace talvor::install {
namespace {

using talvor::test::file_contents;

// The stream is a temporary, so the file is flushed and closed when the statement ends. The parent
// folder must exist already: a failed open is not reported here.
void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(RecordSwitch, TheRecordIsReplacedInAFolderWithANonAsciiName) {
  testing::TempFolder temp;
  const auto data = temp.path() / L"Daten \u00e4\u00f6\u00fc \u65e5\u672c";
  std::filesystem::create_directories(data);
  // u8string() yields UTF-8 as char8_t, which is copied byte by byte into the record's
  // std::string; string() would go through the narrow code page, which may not hold these
  // characters.
  const auto path = (data / L"versions" / L"1.0.0").u8string();
  const CurrentInstall first{"1.0.0", std::string(path.begin(), path.end())};
  ASSERT_TRUE(write_current_install(data, first).has_value());
  EXPECT_EQ(read_current_install(data)->install_path, first.install_path);

  // This write finds a current.json already there, so it tests replacing, not creating. A hex
  // escape runs on through every hex digit: \xa4 ends here only because "l" is not one.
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
  // The temporary file gets written; the step that fails is putting it in the place of the folder
  // named current.json.
  const auto blocked = write_current_install(data, {"1.1.0", "C:\\new"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, InstallError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(data / L"current.json" / L"inside"));
  EXPECT_TRUE(std::filesystem::exists(data / L"current.json.tmp"));
  EXPECT_FALSE(read_current_install(data).has_value());
}

namespace hooks = platform::test_hooks;

// Wine's ntdll exports this function and Windows' does not. ntdll is loaded in every process, so
// the handle needs no LoadLibrary and no release.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// What the rename through a handle answered, in order.
std::vector<std::pair<FILE_INFO_BY_HANDLE_CLASS, DWORD>> g_handle_renames;

void heard(FILE_INFO_BY_HANDLE_CLASS used, DWORD error) {
  g_handle_renames.emplace_back(used, error);
}

// Puts rename hooks in place for one case and takes them away again.
struct RenameHooksInPlace {
  // Taken by value, so the listener can be added to the caller's settings. The list is cleared
  // here and not in the destructor, because the test reads it after the hooks are gone.
  explicit RenameHooksInPlace(hooks::RenameHooks hooks) {
    g_handle_renames.clear();
    hooks.handle_rename_tried = heard;
    // The parameter hides the namespace alias of the same name, but a name before :: is looked up
    // only among namespaces and types, so this still reaches the alias.
    hooks::set_rename_hooks(hooks);
  }
  ~RenameHooksInPlace() { hooks::set_rename_hooks({}); }
};

// A switch refused with access denied (as when another program holds
// current.json open) is made again through the open temporary file with POSIX
// semantics; any other refusal, and a failed second try, keep the old record.
TEST(RecordSwitch, AccessDeniedIsTriedAgainThroughTheOpenFile) {
  // Wine 8 does not know FileRenameInfoEx and answers it with error 87.
  const DWORD posix_rename_answer = under_wine() ? ERROR_INVALID_PARAMETER : 0;
  struct Case {
    const char* what;
    DWORD refuse_move;
    FILE_INFO_BY_HANDLE_CLASS handle_rename_class;
    // Expected calls of the listener, in order; empty means that no second try may happen.
    std::vector<std::pair<FILE_INFO_BY_HANDLE_CLASS, DWORD>> tried;
    // The error the write reports; 0: the record switched.
    DWORD reported;
  };
  const auto posix = hooks::kFileRenameInfoEx;
  // In the first case Windows expects {posix, 0} and a reported 0, while Wine expects {posix, 87}
  // and a reported 5, the first refusal. DWORD{} on both branches keeps the type unsigned; a
  // signed long chosen at run time would be a narrowing error inside these braces.
  const Case cases[] = {
      {"access denied, then the POSIX rename",
       ERROR_ACCESS_DENIED,
       posix,
       {{posix, posix_rename_answer}},
       posix_rename_answer == 0 ? DWORD{0} : DWORD{ERROR_ACCESS_DENIED}},
      {"access denied, then a plain rename through the handle",
       ERROR_ACCESS_DENIED,
       FileRenameInfo,
       {{FileRenameInfo, 0}},
       0},
      {"a sharing violation is not tried again",
       ERROR_SHARING_VIOLATION,
       posix,
       {},
       ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder temp;
    const auto data = temp.path() / L"D\u00e4t\u00e4";
    std::filesystem::create_directories(data);
    const CurrentInstall old_record{"1.0.0", "C:\\old"};
    // Written before the hooks are in place, so an intact old record exists for the refused switch
    // to keep.
    ASSERT_TRUE(write_current_install(data, old_record).has_value());
    const std::string old_bytes = file_contents(data / L"current.json");

    const CurrentInstall new_record{"1.1.0", "C:\\n\xc3\xa9w"};
    std::expected<void, InstallError> written;
    {
      // The block limits the hooks to this one write; the reads below run without them.
      const RenameHooksInPlace in_place(
          {.refuse_move = c.refuse_move, .handle_rename_class = c.handle_rename_class});
      written = write_current_install(data, new_record);
    }
    EXPECT_EQ(g_handle_renames, c.tried);
    if (c.reported == 0) {
      ASSERT_TRUE(written.has_value()) << written.error().text();
      EXPECT_EQ(read_current_install(data)->install_path, new_record.install_path);
      EXPECT_FALSE(std::filesystem::exists(data / L"current.json.tmp"));
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, InstallError::Kind::Io);
    // The first refusal is what the player reads, not the second try's.
    EXPECT_EQ(written.error().text(), "io error: " + platform::windows_error_text(c.reported));
    EXPECT_EQ(file_contents(data / L"current.json"), old_bytes);
    EXPECT_EQ(read_current_install(data)->version, "1.0.0");
    EXPECT_TRUE(std::filesystem::exists(data / L"current.json.tmp"));
  }
}

// The new file sits one folder deeper than the old one, so the paths as well as the contents show
// which tree ended up where.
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

  // The result tests true on failure, hence ASSERT_FALSE for a swap that worked.
  ASSERT_FALSE(exchange_directories(staging, target));
  EXPECT_EQ(file_contents(target / L"\u00e5" / L"Talvor.exe"), "new");
  EXPECT_EQ(file_contents(staging / L"Talvor.exe"), "old");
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
    // The block closes the handle before the file is read back and the tree is flushed.
    auto file = platform::open_file(temp.path() / L"\u00e9.txt", platform::OpenFor::Replace);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(platform::write_all(file->get(), "x").has_value());
    EXPECT_TRUE(platform::sync_file(file->get()).has_value());
  }
  EXPECT_EQ(file_contents(temp.path() / L"\u00e9.txt"), "x");
  EXPECT_TRUE(platform::sync_file_system(temp.path()).has_value());
  EXPECT_TRUE(platform::sync_directory(temp.path()).has_value());
  // A missing root must be an error and not pass for an empty tree with nothing to flush.
  EXPECT_FALSE(platform::sync_file_system(temp.path() / L"absent").has_value());
}

}  // namespace
}  // namespace talvor::install
