#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvor::platform {

// What to start: argv[0] is `program`, followed by `arguments` passed as they
// are (no shell, no quoting). The child gets this process's environment with
// `environment` set on top, starts in `working_dir`, and sees none of this
// process's open files besides the standard streams.
struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> environment;
  // When set, standard output and error go to this file instead of ours.
  std::optional<std::filesystem::path> output;
  // Whether `output` is emptied first or added to.
  bool append_output = false;
};

// Keeps `name` out of the environment of every program this process starts
// from now on: a variable the process set for a library of its own (the web
// engine's options), which the game must not inherit. Call it before the
// process starts any thread.
void withhold_from_children(std::string name);
const std::vector<std::string>& withheld_from_children();

// Starts `program` with exactly one argument in `working_dir`, inheriting the
// environment, not tied to this process's lifetime. A detached thread reaps
// it. Fails with the OS error text.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::string& argument,
                                                const std::filesystem::path& working_dir);

// The same for a full description: a session of its own, reaped by a
// detached thread.
std::expected<void, std::string> spawn_detached(const ProcessSpec& launch);

// How a process waited for ended: its exit status, or the signal that ended it.
struct ProcessEnd {
  int exit_status = 0;
  int signal = 0;
  bool succeeded() const { return signal == 0 && exit_status == 0; }
};

// Starts the process like spawn_detached and waits for it to end. Fails with
// the OS error text when it cannot be started.
std::expected<ProcessEnd, std::string> run_to_end(const ProcessSpec& launch);

}  // namespace talvor::platform
