/*
 * Checks that arguments, folder, environment and exit status pass between the launcher and a child
 * process on Windows unchanged, and how a detached child's end is noticed. Quoting is checked by
 * letting the system's own parser take the built command line apart again. The process tests start
 * the program at TALVOR_ECHO_ARGS, which reports what it received and exits with 7; read_report
 * splits that output. The detached test gets its findings from the waiting thread through
 * g_heard_end, whose event must be signalled before they are read.
 */
#include "platform/process.h"
#include "platform/command_line.win32.h"
#include "platform/test_hooks.win32.h"
#include "platform/wide.win32.h"
#include "support/temp_folder.win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace talvor::platform {
namespace {

// A failed parse gives an empty vector, which the callers catch by checking the size first. The
// pointers and their strings are one allocation, so a single LocalFree after copying releases
// them.
std::vector<std::wstring> parsed_by_windows(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result;
  if (argv == nullptr) return result;
  for (int i = 0; i < count; ++i) result.emplace_back(argv[i]);
  ::LocalFree(argv);
  return result;
}

TEST(CommandLine, EveryArgumentComesBackThroughCommandLineToArgvW) {
  // Backslashes are literal unless they run up to a quote, where each pair stands for one. An
  // argument with a space that ends in a backslash therefore needs it doubled once quotes go round
  // it, or it would escape the closing quote.
  const std::vector<std::wstring> cases = {
      L"",
      L"plain",
      L"with space",
      L"tab\there",
      L"line\nbreak",
      L"say \"hi\"",
      L"\"",
      L"\\\"",
      L"trailing\\",
      L"trailing space\\",
      L"C:\\games\\",
      L"\\\\server\\share\\",
      L"a\\\\b",
      L"back\\\\\"quote",
      L"\\",
      L"  ",
      L"t\u00e4lvor \"alpha\" %PATH% C:\\games\\",
      L"--name=\u00c5sa \u20ac\U0001F3AE",
  };
  // One at a time, and all together so no argument runs into the next.
  for (const auto& argument : cases) {
    // The program path holds a space as well, so it would break apart if only the arguments were
    // quoted.
    const std::wstring line = command_line(L"C:\\Program Files\\Talvor\\Talvor.exe", {argument});
    const auto parsed = parsed_by_windows(line);
    ASSERT_EQ(parsed.size(), 2u) << narrow(line);
    EXPECT_EQ(parsed[0], L"C:\\Program Files\\Talvor\\Talvor.exe");
    EXPECT_EQ(parsed[1], argument) << narrow(line);
  }
  auto all = parsed_by_windows(command_line(L"C:\\Talvor.exe", cases));
  ASSERT_FALSE(all.empty());
  all.erase(all.begin());
  EXPECT_EQ(all, cases);
}

TEST(CommandLine, SimpleArgumentsStayBare) {
  EXPECT_EQ(quote_argument(L"--fullscreen"), L"--fullscreen");
  // Without a space no quotes are added, so the final backslash has nothing to escape and stays
  // single.
  EXPECT_EQ(quote_argument(L"C:\\games\\"), L"C:\\games\\");
  // An empty argument does need quotes, or it would vanish from the line.
  EXPECT_EQ(quote_argument(L""), L"\"\"");
}

// Each part ends with a NUL, so empty parts are kept and text after the last NUL is dropped: "a",
// NUL, NUL gives "a" and "".
std::vector<std::string> read_report(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = bytes.find('\0'); at != std::string::npos;
       start = at + 1, at = bytes.find('\0', start)) {
    parts.push_back(bytes.substr(start, at - start));
  }
  return parts;
}

TEST(RunToEnd, ThePlayerGetsItsArgumentsFolderEnvironmentAndExitStatus) {
  testing::TempFolder temp;
  const auto game_folder = temp.path() / L"Sp\u00eel \u00e5 1";
  std::filesystem::create_directories(game_folder);
  ProcessSpec launch;
  launch.program = TALVOR_ECHO_ARGS;
  // 日 is missing from Western ANSI code pages: only the wide command line keeps it.
  launch.arguments = {"t\xc3\xa4lvor \"alpha\" %PATH% C:\\games\\", "", "x\\", "\xe6\x97\xa5"};
  launch.working_dir = game_folder;
  ::SetEnvironmentVariableW(L"TALVOR_ECHO", L"the launcher's own");
  launch.environment = {{"talvor_echo", "\xe2\x82\xac value"}};
  launch.output = temp.path() / L"out.log";

  auto ended = run_to_end(launch);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  // A child that ends with a failure status is still a result, not an error: 7 arrives as the exit
  // status, and succeeded() is false.
  EXPECT_EQ(ended->exit_status, 7);
  EXPECT_FALSE(ended->succeeded());
  const auto report = read_report(*launch.output);
  // The folder, the variable and four arguments make six parts; the empty second argument counts
  // as one.
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(std::filesystem::path(widen(report[0]).value_or(L"")), game_folder);
  EXPECT_EQ(report[1], "\xe2\x82\xac value") << "names differing in case are one variable";
  EXPECT_EQ(std::vector<std::string>(report.begin() + 2, report.end()), launch.arguments);

  // Added to, not replaced.
  launch.append_output = true;
  ASSERT_TRUE(run_to_end(launch).has_value());
  // The second run adds six parts to the first six; a truncated file would show six again.
  EXPECT_EQ(read_report(*launch.output).size(), 12u);
}

TEST(RunToEnd, RefusesWhatCannotBePassedAndNamesWhatIsMissing) {
  testing::TempFolder temp;
  ProcessSpec launch;
  launch.program = TALVOR_ECHO_ARGS;
  launch.working_dir = temp.path();
  // A NUL would cut the command line short, and the byte 0xff never occurs in UTF-8. The explicit
  // length of 3 keeps the NUL inside the string.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff")}) {
    launch.arguments = {bad};
    EXPECT_FALSE(run_to_end(launch).has_value());
  }
  launch.arguments = {};
  // The arguments were emptied first, so the refusal can only come from this name. Passed on,
  // "A=B" with the value "c" would read as A with the value "B=c".
  launch.environment = {{"A=B", "c"}};
  EXPECT_FALSE(run_to_end(launch).has_value());

  auto missing = spawn_detached(temp.path() / L"absent.exe", "x", temp.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

// Whether `handle` is closed. Checked on the waiting thread right after it
// closed the handles, before anything in this process could reuse the values.
bool closed(HANDLE handle) {
  DWORD flags = 0;
  // A failed query alone would not prove it; the error must say that the handle value is invalid.
  return !::GetHandleInformation(handle, &flags) && ::GetLastError() == ERROR_INVALID_HANDLE;
}

// What the waiting thread of a detached start heard, signalled by an event.
struct HeardEnd {
  // Manual reset and unsignalled at first, so it stays set once the thread has reported, even if
  // the test starts to wait later.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD exit_code = 0;
  bool handles_closed = false;
} g_heard_end;

// Runs on the waiting thread. The fields are filled before SetEvent, which is what lets the test
// read them without a lock.
void heard_end(DWORD exit_code, HANDLE process, HANDLE thread) {
  g_heard_end.exit_code = exit_code;
  g_heard_end.handles_closed = closed(process) && closed(thread);
  ::SetEvent(g_heard_end.event);
}

TEST(SpawnDetached, AThreadWaitsForTheGameReadsItsStatusAndClosesItsHandles) {
  testing::TempFolder temp;
  ASSERT_NE(g_heard_end.event, nullptr);
  // Installed before the start, since the child may end before spawn_detached returns.
  test_hooks::set_process_end_observer(heard_end);
  auto started = spawn_detached(TALVOR_ECHO_ARGS, "x", temp.path());
  ASSERT_TRUE(started.has_value()) << started.error();
  // The call returned at once; the child's end reaches the waiting thread.
  ASSERT_EQ(::WaitForSingleObject(g_heard_end.event, INFINITE), WAIT_OBJECT_0);
  test_hooks::set_process_end_observer(nullptr);
  EXPECT_EQ(g_heard_end.exit_code, 7u);
  EXPECT_TRUE(g_heard_end.handles_closed);
}

}  // namespace
}  // namespace talvor::platform
