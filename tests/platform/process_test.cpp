/*
 * Starts real child processes to check spawn_detached and run_to_end. For the first, the fixture
 * writes a shell script as the program and names a FIFO in the environment; the script prints what
 * it was given, one item per line, and read_report parses the lines in that same order. The
 * run_to_end tests use /bin/sh instead, and look at the returned exit status or signal and at the
 * log file. Variables are changed through EnvOverride, so children inherit them and the old values
 * return afterwards.
 */
#include "platform/process.h"

#include "platform/env_override.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvor::platform::ProcessSpec;
using talvor::platform::run_to_end;
using talvor::platform::spawn_detached;

// The stand-in game: optionally waits for a go-ahead, then reports what it
// was given into a FIFO the test reads. Everything it prints is one line per
// item so an argument with spaces stays recognisable.
constexpr const char* kGameScript = R"sh(#!/bin/sh
if [ -n "$TALVOR_TEST_GO" ]; then read go < "$TALVOR_TEST_GO"; fi
{
  printf '%s\n' "$#" "$0" "$1" "$(pwd -P)" "${TALVOR_TEST_PROBE-unset}" "$$"
  if [ -e /proc/$$/fd/47 ]; then echo leaked; else echo closed; fi
  printf '%s\n' "$(ps -o sid= -p $$ | tr -d ' ')"
} > "$TALVOR_TEST_REPORT"
)sh";

// The fields follow the order in which the script prints its lines, so a line added there must be
// read at the same place in read_report. fd47 is "leaked" or "closed"; session is the session ID
// as text.
struct Report {
  int argc = 0;
  std::string argv0;
  std::string argument;
  std::string cwd;
  std::string probe;
  pid_t pid = 0;
  std::string fd47;
  std::string session;
};

class SpawnDetached : public testing::Test {
 protected:
  void SetUp() override {
    // The space would break a launch that split the path at blanks.
    game_ = tmp_ / "game dir" / "Talvor.exe";
    fs::create_directories(game_.parent_path());
    std::ofstream(game_) << kGameScript;
    fs::permissions(game_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    report_ = tmp_ / "report";
    ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0);
    env_.set("TALVOR_TEST_REPORT", report_.string());
    // Cleared in case the test run itself has them set: with a go-ahead path the script would wait
    // before it reports.
    env_.set("TALVOR_TEST_GO", std::nullopt);
    env_.set("TALVOR_TEST_PROBE", std::nullopt);
  }

  // Waits (up to a generous limit, so a broken spawn fails instead of hanging)
  // for the game to write its report and close it.
  Report read_report() {
    // O_NONBLOCK lets this return before the game has opened its end; a plain read-only open of a
    // FIFO waits for a writer. The script's own open waits until this reader is there, so no
    // output is lost.
    int fd = ::open(report_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string text;
    bool eof = false;
    while (!eof) {
      pollfd p{fd, POLLIN, 0};
      // The 30 seconds start again with each wait; they do not limit the whole report.
      int ready = ::poll(&p, 1, 30'000);
      if (ready <= 0) {
        ADD_FAILURE() << "the game did not report";
        break;
      }
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      // A read of 0 could also mean that no writer has come yet. With POLLHUP, a writer has been
      // there and closed the FIFO.
      eof = n == 0 && (p.revents & POLLHUP);
    }
    ::close(fd);
    std::istringstream in(text);
    Report r;
    std::string line;
    std::getline(in, line);
    // With no text at all, the strings stay empty and both numbers become 0, so the callers'
    // checks fail too.
    r.argc = std::atoi(line.c_str());
    std::getline(in, r.argv0);
    std::getline(in, r.argument);
    std::getline(in, r.cwd);
    std::getline(in, r.probe);
    std::getline(in, line);
    r.pid = std::atoi(line.c_str());
    std::getline(in, r.fd47);
    std::getline(in, r.session);
    return r;
  }

  talvor::test::TempDir tmp_;
  // Declared after tmp_, so the variables are put back before the directory they point into is
  // removed.
  talvor::test::EnvOverride env_;
  fs::path game_;
  fs::path report_;
};

TEST_F(SpawnDetached, PassesOneArgumentWorkingDirectoryAndEnvironment) {
  // Each has to arrive as one unchanged argument: the empty one still counts, and quotes or
  // "$HOME" must not be interpreted by a shell. None may hold a line break, which would shift the
  // later lines of the report.
  const std::string arguments[] = {
      "game.example.com:7000", "with  two spaces",     "",
      "say \"hi\" \\ 'there'", "$HOME; echo injected", "k\xc3\xa9y\ttab",
  };
  env_.set("TALVOR_TEST_PROBE", "inherited value");
  for (const std::string& argument : arguments) {
    SCOPED_TRACE(argument);
    auto started = spawn_detached(game_, argument, game_.parent_path());
    ASSERT_TRUE(started.has_value()) << started.error();
    Report r = read_report();
    EXPECT_EQ(r.argc, 1);
    // For a #! script the kernel passes on the path that was executed, so $0 shows that path and
    // not the caller's argv[0].
    EXPECT_EQ(r.argv0, game_.string());
    EXPECT_EQ(r.argument, argument);
    // The script prints its directory with links resolved, so the expected path is resolved as
    // well.
    EXPECT_EQ(r.cwd, fs::canonical(game_.parent_path()).string());
    EXPECT_EQ(r.probe, "inherited value");
  }
}

TEST_F(SpawnDetached, GameGetsItsOwnSessionAndNoneOfOurFiles) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // 47 is the number the script looks for. dup2 leaves close-on-exec off on the copy, so the child
  // would inherit it unless the spawn prevents that.
  ASSERT_EQ(::dup2(leaked, 47), 47);
  auto started = spawn_detached(game_, "x", tmp_.path());
  ::close(47);
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error();
  Report r = read_report();
  EXPECT_EQ(r.fd47, "closed");
  // A process whose session ID equals its own PID leads that session; it did not just join another
  // one.
  EXPECT_EQ(r.session, std::to_string(r.pid));
  EXPECT_NE(r.session, std::to_string(::getsid(0)));
}

TEST_F(SpawnDetached, EndedGameIsReaped) {
  ASSERT_TRUE(spawn_detached(game_, "x", tmp_.path()).has_value());
  Report r = read_report();
  // A PID of 0 would make kill below address our own process group, and the loop would run until
  // its time limit.
  ASSERT_GT(r.pid, 0);
  // Once the game has ended, the waiting thread collects it: no zombie is
  // left behind. Nothing signals that moment to us, so look until it is gone.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still does, so
  // the loop ends early only once the game has been reaped.
  while (::kill(r.pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(::kill(r.pid, 0), -1) << "game process " << r.pid << " still exists";
  // ESRCH means the process is gone; EPERM would mean it exists but may not be signalled.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SpawnDetached, FailuresGiveTheOsErrorText) {
  const fs::path not_executable = tmp_ / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  // With no execute bit at all, even root cannot run it.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path no_format = tmp_ / "no-format";
  // Executable, but neither a binary nor a #! script. execvp would fall back to running it with a
  // shell, so the expected error also shows that no such fallback happens.
  std::ofstream(no_format) << "just text, neither a binary nor a script\n";
  fs::permissions(no_format, fs::perms::owner_all);

  struct Case {
    fs::path program;
    fs::path working_dir;
    std::string error;
  };
  // In the fourth case the program is good and only its working directory is missing; the text is
  // the same as for a missing program.
  const Case cases[] = {
      {not_executable, tmp_.path(), "Permission denied"},
      {tmp_ / "missing", tmp_.path(), "No such file or directory"},
      {tmp_ / "game dir", tmp_.path(), "Permission denied"},
      {game_, tmp_ / "no such folder", "No such file or directory"},
      {no_format, tmp_.path(), "Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string() + " in " + c.working_dir.string());
    auto started = spawn_detached(c.program, "x", c.working_dir);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
  // Ten characters with a NUL at index 4. As a C string it would end after "host", so it must be
  // refused and not passed on cut short.
  auto cut = spawn_detached(game_, std::string("host\0:7000", 10), tmp_.path());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "Invalid argument");
}

TEST_F(SpawnDetached, GameOutlivesTheLauncherAndItsProcessGroup) {
  const fs::path go = tmp_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  env_.set("TALVOR_TEST_GO", go.string());
  // Opened for both directions so neither side's open blocks; the game reads
  // the go-ahead only after its launcher is gone.
  int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);

  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // The launcher: its own process group, which then gets the hang-up a
    // closing terminal (or Ctrl-C) would deliver.
    ::setpgid(0, 0);
    bool ok = spawn_detached(game_, "after the launcher", tmp_.path()).has_value();
    ::kill(0, SIGHUP);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  // The hang-up should kill the launcher, so an ordinary exit means it did not. The launcher's ok
  // shows only in that case; a failed spawn otherwise comes to light as a missing report.
  ASSERT_TRUE(WIFSIGNALED(status)) << "launcher exit status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);

  // The FIFO keeps these bytes while go_fd is open, even if the game has not reached its read yet.
  ASSERT_EQ(::write(go_fd, "go\n", 3), 3);
  Report r = read_report();
  ::close(go_fd);
  EXPECT_EQ(r.argc, 1);
  EXPECT_EQ(r.argument, "after the launcher");
}

// A runner started the way Wine is: several arguments, variables set on top
// of ours, and its output in a log that the first process empties and the
// next one adds to.
TEST(RunToEnd, PassesArgumentsEnvironmentAndOutputAndReportsHowItEnded) {
  talvor::test::TempDir tmp;
  talvor::test::EnvOverride env;
  env.set("TALVOR_TEST_KEPT", "kept");
  env.set("TALVOR_TEST_REPLACED", "old");
  const fs::path log = tmp / "runner.log";
  std::ofstream(log) << "from an earlier run\n";

  ProcessSpec launch;
  launch.program = "/bin/sh";
  // After -c and the script, the shell takes the next argument as $0, so "first arg" is $0 and the
  // second one is $1.
  launch.arguments = {"-c",
                      "printf '%s|' \"$0\" \"$1\" \"$TALVOR_TEST_KEPT\" \"$TALVOR_TEST_REPLACED\" "
                      "\"$TALVOR_TEST_ADDED\" \"$(pwd -P)\"; echo err >&2; exit 7",
                      "first arg", "second \"arg\""};
  launch.working_dir = tmp.path();
  // One name is also set in our own environment, where the new value must win. The other value
  // contains "=", and only the first "=" of an entry ends the name.
  launch.environment = {{"TALVOR_TEST_REPLACED", "new"}, {"TALVOR_TEST_ADDED", "a=b"}};
  launch.output = log;
  auto ended = run_to_end(launch);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->exit_status, 7);
  EXPECT_FALSE(ended->succeeded());
  // printf repeats its format for each of the six arguments, so each ends in "|". "err" went to
  // standard error, so the log has to receive both streams.
  const std::string first_line =
      "first arg|second \"arg\"|kept|new|a=b|" + fs::canonical(tmp.path()).string() + "|err\n";
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), first_line);

  launch.arguments = {"-c", "echo added; kill -TERM $$"};
  launch.append_output = true;
  ended = run_to_end(launch);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->signal, SIGTERM);
  text.str("");
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), first_line + "added\n");
  // The overrides reach the child only; this process keeps its own value.
  EXPECT_STREQ(std::getenv("TALVOR_TEST_REPLACED"), "old");

  launch.arguments = {"-c", "exit 0"};
  ended = run_to_end(launch);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->succeeded());

  launch.program = tmp / "missing";
  ended = run_to_end(launch);
  // A program that cannot be started is an error, while one that ran and failed, as above, is a
  // value with its status or signal.
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "No such file or directory");
}

TEST(RunToEnd, LeavesOutWhatThisProcessWithholdsFromChildren) {
  talvor::test::TempDir tmp;
  talvor::test::EnvOverride env;
  env.set("TALVOR_TEST_WITHHELD", "for this process only");
  env.set("TALVOR_TEST_KEPT", "kept");
  talvor::platform::withhold_from_children("TALVOR_TEST_WITHHELD");
  const fs::path log = tmp / "env.log";
  ProcessSpec launch;
  launch.program = "/bin/sh";
  // "${NAME-unset}" prints "unset" only if the variable does not exist; one passed on empty would
  // print nothing.
  launch.arguments = {"-c",
                      "printf '%s|%s' \"${TALVOR_TEST_WITHHELD-unset}\" \"$TALVOR_TEST_KEPT\""};
  launch.working_dir = tmp.path();
  launch.output = log;
  // Without overrides of its own, and with some.
  for (const bool with_overrides : {false, true}) {
    // append_output is not set, so the log holds only the latest run and both rounds expect the
    // same text.
    launch.environment.clear();
    if (with_overrides) launch.environment = {{"TALVOR_TEST_ADDED", "x"}};
    auto ended = run_to_end(launch);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_EQ(text.str(), "unset|kept") << with_overrides;
  }
  EXPECT_STREQ(std::getenv("TALVOR_TEST_WITHHELD"), "for this process only");
}

}  // namespace
