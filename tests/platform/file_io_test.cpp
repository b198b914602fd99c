/*
 * Exercises complete writes, replacement of a file through a temporary one, and reads to the end
 * of a file, mostly against real files in a temporary directory. Failures that a disk rarely
 * produces are scripted: a ScriptedWrites object installs scripted_write as the write call, which
 * takes one step from g_script per call and falls through to the system's write when none is left.
 * The script and the call counter are globals shared by the two, so only one script can be active
 * at a time.
 */
#include "platform/file_io.h"
#include "platform/file_io_faults.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace talvor::platform {
namespace {

using talvor::test::file_contents;

namespace fs = std::filesystem;

// What the stand-in write does on each call, in order; once the script runs
// out, the system's write does the work.
enum class Step { Interrupt, OneByte, NoSpace };
std::deque<Step> g_script;
// Counts the calls that fail as well as those that reach the system, so a test can tell how many
// tries a write took.
int g_calls = 0;

// Keeps the contract of the system call: the number of bytes written, or -1 with the reason in
// errno. A OneByte step really writes its byte, so the caller has to go on from the next one.
long scripted_write(NativeHandle file, const void* bytes, std::size_t size) {
  ++g_calls;
  if (g_script.empty()) return ::write(file, bytes, size);
  const Step step = g_script.front();
  g_script.pop_front();
  switch (step) {
    case Step::Interrupt:
      errno = EINTR;
      return -1;
    case Step::OneByte:
      return ::write(file, bytes, 1);
    case Step::NoSpace:
      errno = ENOSPC;
      return -1;
  }
  return -1;
}

class ScriptedWrites {
 public:
  explicit ScriptedWrites(std::deque<Step> script) {
    g_script = std::move(script);
    g_calls = 0;
    faults::set_write_call(&scripted_write);
  }
  ~ScriptedWrites() { faults::set_write_call(nullptr); }
  ScriptedWrites(const ScriptedWrites&) = delete;
  ScriptedWrites& operator=(const ScriptedWrites&) = delete;
};

TEST(WriteAll, RetriesInterruptedAndShortWritesUntilEveryByteIsWritten) {
  test::TempDir dir;
  const std::string bytes = "interrupted, then written a byte at a time";
  auto file = open_file(dir / "out", OpenFor::Replace);
  ASSERT_TRUE(file) << file.error().message();
  {
    ScriptedWrites script({Step::Interrupt, Step::OneByte, Step::Interrupt, Step::Interrupt,
                           Step::OneByte, Step::OneByte});
    ASSERT_TRUE(write_all(file->get(), bytes));
    // Six scripted calls write three bytes between them; the seventh finds the script empty and
    // hands the remaining 39 of the 42 bytes to the system.
    EXPECT_EQ(g_calls, 7);
  }
  ASSERT_TRUE(close_file(*file));
  EXPECT_EQ(file_contents(dir / "out"), bytes);
}

TEST(WriteAll, NoSpaceIsAnErrorWithTheOperationAndTheSystemText) {
  test::TempDir dir;
  auto file = open_file(dir / "out", OpenFor::Replace);
  ASSERT_TRUE(file);
  // One byte goes out and the interrupt is retried before the third call runs out of space, so the
  // error must surface even after partial progress.
  ScriptedWrites script({Step::OneByte, Step::Interrupt, Step::NoSpace});
  const auto written = write_all(file->get(), "more than fits");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().operation, "write");
  EXPECT_EQ(written.error().code, ENOSPC);
  EXPECT_EQ(written.error().text, std::strerror(ENOSPC));
  // write_all gets a handle and no path, so the message goes straight from the operation to the
  // system text.
  EXPECT_EQ(written.error().message(), std::string("cannot write: ") + std::strerror(ENOSPC));
}

// No script is installed here: /dev/full opens normally and answers a real write with ENOSPC.
TEST(WriteAll, AFullDeviceReportsNoSpace) {
  auto full = open_file("/dev/full", OpenFor::Replace);
  if (!full) GTEST_SKIP() << "no /dev/full: " << full.error().message();
  const auto written = write_all(full->get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOSPC);
}

TEST(ReplaceFile, AFailedWriteLeavesTheTargetAsItWas) {
  for (const bool named_temporary : {false, true}) {
    SCOPED_TRACE(named_temporary ? "named temporary" : "unique temporary");
    test::TempDir dir;
    { std::ofstream(dir / "record") << "old"; }
    ReplaceOptions options;
    if (named_temporary) options.temporary = dir / "record.tmp";
    ScriptedWrites script({Step::Interrupt, Step::NoSpace});
    const auto replaced = replace_file(dir / "record", "new", options);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().operation, "write");
    EXPECT_EQ(replaced.error().text, std::strerror(ENOSPC));
    // Only the folder is compared, since the name of a unique temporary cannot be known in
    // advance.
    EXPECT_EQ(replaced.error().path.parent_path(), dir.path());
    EXPECT_EQ(file_contents(dir / "record"), "old");
    // A named temporary file stays for the next replace to overwrite; one of
    // a unique name would pile up, so it goes.
    EXPECT_EQ(fs::exists(dir / "record.tmp"), named_temporary);
    // Counting the entries also catches a leftover under a name the test cannot predict: two are
    // the record and record.tmp, one is the record alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              named_temporary ? 2 : 1);
  }
}

TEST(ReplaceFile, UniqueTemporaryMakesAPrivateFileAndNamedOneHonoursTheUmask) {
  test::TempDir dir;
  ASSERT_TRUE(replace_file(dir / "private", "secret"));
  EXPECT_EQ(file_contents(dir / "private"), "secret");
  EXPECT_EQ(fs::status(dir / "private").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The umask belongs to the whole process, so it is changed only around the call and put back
  // before an assertion can return. A mode of 0666 under 022 gives the 0644 expected below.
  const mode_t old_mask = ::umask(022);
  const auto shared = replace_file(dir / "shared", "open", {.temporary = dir / "shared.tmp"});
  ::umask(old_mask);
  ASSERT_TRUE(shared);
  EXPECT_EQ(fs::status(dir / "shared").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir / "shared.tmp"));
}

TEST(Reads, ReadAllAndPreadAllStopOnlyAtTheEndOfTheFile) {
  test::TempDir dir;
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 70000u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 makes byte 256 a 1 where byte 0 is 0, so
    // a repeated or misplaced block shows.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    { std::ofstream(dir / "in", std::ios::binary) << bytes; }
    auto file = open_file(dir / "in", OpenFor::Read);
    ASSERT_TRUE(file);
    const auto all = read_all(file->get());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, bytes);

    std::string tail(100, '?');
    // The request for 100 bytes runs past the end: at size 70000 it starts at 69970 and gets 30.
    // Files of 30 bytes or fewer are read from 0, and the empty one yields 0 bytes, which is no
    // error.
    const std::uint64_t offset = size > 30 ? size - 30 : 0;
    const auto got = pread_all(file->get(), tail.data(), tail.size(), offset);
    ASSERT_TRUE(got);
    EXPECT_EQ(tail.substr(0, *got), bytes.substr(offset));
  }
}

TEST(Reads, ADirectoryOpenedForReadingFailsWithTheSystemText) {
  test::TempDir dir;
  // Opening a directory for reading succeeds; the failure comes with the first read and is
  // reported under that operation.
  auto opened = open_file(dir.path(), OpenFor::Read);
  ASSERT_TRUE(opened);
  const auto content = read_all(opened->get());
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().operation, "read");
  EXPECT_EQ(content.error().text, std::strerror(EISDIR));

  const auto missing = open_file(dir / "missing", OpenFor::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot open " + (dir / "missing").string() + ": " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace talvor::platform
