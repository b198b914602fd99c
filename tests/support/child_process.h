#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::test {

using Environment = std::map<std::string, std::string>;

// This process's environment as a map, to be adjusted for a child.
Environment current_environment();

struct ProcessResult {
  int exit_code = -1;   // -1 when the process ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A program run with pipes on its three standard streams (or, on request, a
// pseudo-terminal as its standard error). Whatever still runs when the object
// goes away is killed and reaped.
class ChildProcess {
 public:
  struct Options {
    std::string input;                // written to standard input, which is then closed
    bool stderr_is_terminal = false;  // a pseudo-terminal instead of a pipe
    // Standard input is a pseudo-terminal; type() writes to it and whatever
    // the terminal shows back (its echo) collects in terminal().
    bool stdin_is_terminal = false;
  };

  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Environment& env, Options options);
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Environment& env)
      : ChildProcess(program, args, env, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Collects output until `done(out, err)` holds (true), both streams end or
  // `limit` runs out (false). The limit only guards against a hung test.
  bool read_until(const std::function<bool(const std::string& out, const std::string& err)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

  // False once both output streams have ended (the process has exited).
  bool output_open() const { return stdout_fd_ >= 0 || stderr_fd_ >= 0; }

  void kill(int signal);

  // Keys typed at the terminal on standard input (stdin_is_terminal only).
  void type(std::string_view keys);
  const std::string& terminal() const { return terminal_; }

  // Reads both streams to their end and reaps the process.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::steady_clock::time_point deadline,
            const std::function<bool(const std::string&, const std::string&)>& done);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int terminal_fd_ = -1;
  std::string terminal_;
  std::string input_;
  std::size_t input_written_ = 0;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program to its end.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const Environment& env,
                          ChildProcess::Options options = {});

// Blocks until `file` has been written and closed by someone (or renamed into
// place), using inotify rather than polling. False when `limit` runs out.
bool wait_for_file(const std::filesystem::path& file,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace talvor::test
