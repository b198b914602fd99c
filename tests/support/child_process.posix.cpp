/*
 * Starts a program with posix_spawn and exchanges data with it through one poll loop, pump(),
 * which both read_until() and wait() run. The constructor keeps the parent's ends of the streams;
 * a descriptor of -1 means closed, and pump() skips it. Once wait() has reaped the process,
 * reaped_ keeps kill() and the destructor from signalling a pid the system may have given to
 * another process. Two free helpers copy the environment and wait for a file through inotify.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace talvor::test {
namespace {

using Clock = std::chrono::steady_clock;

// The default argument reads errno at the call, so nothing that may change errno can come between
// the failed call and this one.
[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Only the first '=' separates, so "A=b=c" becomes the name "A" with the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const Environment& env,
                           Options options)
    : input_(std::move(options.input)) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (options.stdin_is_terminal) {
    // openpty() yields the controlling side first. It goes into slot 1, the parent's end, so that
    // slot 0 is the child's standard input just as with a pipe.
    if (::openpty(&in_pipe[1], &in_pipe[0], nullptr, nullptr, nullptr) != 0) fail("openpty");
    ::fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
  int err_parent = -1, err_child = -1;
  if (options.stderr_is_terminal) {
    if (::openpty(&err_parent, &err_child, nullptr, nullptr, nullptr) != 0) fail("openpty");
    ::fcntl(err_parent, F_SETFD, FD_CLOEXEC);
    ::fcntl(err_child, F_SETFD, FD_CLOEXEC);
  } else {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
    err_parent = err_pipe[0];
    err_child = err_pipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, while the originals keep it and vanish at
  // exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_child, STDERR_FILENO);
  // A child that ends early must not take the test down with SIGPIPE when
  // its input is written.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_text is complete, since a growing vector moves its strings
  // and would leave them dangling.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int spawned =
      ::posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here too: while the parent held a write end, reading that stream
  // would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_child);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  stderr_fd_ = err_parent;
  // The destructor does not run for a constructor that throws, so the descriptors are closed by
  // hand. posix_spawn returns its error instead of setting errno, hence the explicit argument.
  if (spawned != 0) {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = -1;
    fail("posix_spawn", spawned);
  }
  if (options.stdin_is_terminal) {
    // The terminal stays open for type(); closing it would hang up the child.
    terminal_fd_ = std::exchange(stdin_fd_, -1);
    ::fcntl(terminal_fd_, F_SETFL, O_NONBLOCK);
    return;
  }
  ::fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
  // With nothing to send, the child sees end of file at once; otherwise pump() writes the input
  // and then closes.
  if (input_.empty()) close_fd(stdin_fd_);
}

void ChildProcess::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t wrote = ::write(terminal_fd_, keys.data(), keys.size());
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) fail("write to terminal");
    if (wrote > 0) keys.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

ChildProcess::~ChildProcess() {
  // Killed first, as waitpid() would otherwise block for as long as the child runs.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(terminal_fd_);
}

// Returns true only when `done` holds; false means that both outputs ended or the deadline passed.
// With no `done` it reads to the end.
bool ChildProcess::pump(Clock::time_point deadline,
                        const std::function<bool(const std::string&, const std::string&)>& done) {
  for (;;) {
    if (done && done(out_, err_)) return true;
    if (stdout_fd_ < 0 && stderr_fd_ < 0) return false;
    pollfd fds[4];
    nfds_t count = 0;
    // Pointers to the members let the loop below tell the streams apart by address and mark one
    // closed in place.
    int* owners[4];
    auto watch = [&](int& fd, short events) {
      if (fd < 0) return;
      fds[count] = {fd, events, 0};
      owners[count++] = &fd;
    };
    watch(stdout_fd_, POLLIN);
    watch(stderr_fd_, POLLIN);
    // Input is written in the same loop as output is read, because a child blocked on a full
    // output pipe would stop reading its input and both sides would hang.
    watch(stdin_fd_, POLLOUT);
    watch(terminal_fd_, POLLIN);
    const int ready = ::poll(fds, count, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready == 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &stdin_fd_) {
        const ssize_t wrote =
            ::write(fd, input_.data() + input_written_, input_.size() - input_written_);
        if (wrote > 0) input_written_ += static_cast<std::size_t>(wrote);
        // The child no longer reads its input, so the rest is dropped.
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) close_fd(fd);
        if (input_written_ == input_.size()) close_fd(fd);
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        std::string& sink = &fd == &stdout_fd_ ? out_ : &fd == &stderr_fd_ ? err_ : terminal_;
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // EIO is how a pseudo-terminal reports that its other side closed.
        close_fd(fd);
      }
    }
  }
}

bool ChildProcess::read_until(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds limit) {
  return pump(Clock::now() + limit, done);
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!pump(deadline, nullptr) && (stdout_fd_ >= 0 || stderr_fd_ >= 0)) {
    // The streams are still open at the deadline: the test has hung.
    kill(SIGKILL);
    // Bounded again, because a grandchild that inherited the streams can hold them open after the
    // kill.
    pump(Clock::now() + std::chrono::seconds(5), nullptr);
  }
  // A child that closed its outputs but still reads its input gets end of file here, where
  // waitpid() would otherwise wait on it.
  close_fd(stdin_fd_);
  if (!reaped_ && pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ProcessResult result;
  result.out = out_;
  result.err = err_;
  // Only one of the two applies: after SIGKILL exit_code stays -1 and term_signal is 9.
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.term_signal = WTERMSIG(status_);
  return result;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const Environment& env,
                          ChildProcess::Options options) {
  ChildProcess child(program, args, env, std::move(options));
  return child.wait();
}

bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watcher < 0) fail("inotify_init1");
  const std::string name = file.filename().string();
  // The folder is watched because the file may not exist yet, and before the check below, so that
  // a file arriving in between still raises an event.
  const int watch =
      ::inotify_add_watch(watcher, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  bool seen = false;
  if (watch >= 0) {
    // Written before the watch existed: a closed file is all we can ask for.
    std::error_code ec;
    seen = std::filesystem::exists(file, ec);
    while (!seen) {
      pollfd fd{watcher, POLLIN, 0};
      const int ready = ::poll(&fd, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      alignas(inotify_event) char buffer[8192];
      const ssize_t got = ::read(watcher, buffer, sizeof buffer);
      // One read can return several events of varying size, each a fixed header followed by `len`
      // bytes of padded name.
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  ::close(watcher);
  return seen;
}

}  // namespace talvor::test
