#include "platform/process.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvor::platform {

namespace {

std::string os_error(int err) {
  return std::system_category().message(err);
}

// Owns the spawn descriptions and the output file so every exit path
// releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  UniqueFd output;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

ProcessEnd reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ProcessEnd{-1, 0};
  }
  if (WIFSIGNALED(status)) return ProcessEnd{0, WTERMSIG(status)};
  return ProcessEnd{WEXITSTATUS(status), 0};
}

// This process's environment with `overrides` put in place of (or next to)
// the variables of the same name, and without those withheld from children.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [override_name, value] : overrides) replaced |= name == override_name;
    for (const std::string& withheld : withheld_from_children()) replaced |= name == withheld;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

std::expected<pid_t, std::string> start(const ProcessSpec& launch) {
  // An argument cannot carry a NUL byte; cutting it there would hand the
  // program a different text than it was meant to get.
  for (const std::string& argument : launch.arguments) {
    if (argument.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  }
  for (const auto& [name, value] : launch.environment) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::unexpected(os_error(EINVAL));
    }
  }

  // The child changes directory before it executes, so a relative program
  // path would be looked up from the wrong place.
  std::error_code ec;
  const std::filesystem::path executable =
      launch.program.is_absolute() ? launch.program : std::filesystem::absolute(launch.program, ec);
  if (ec) return std::unexpected(ec.message());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  setup.have_actions = true;
  rc = posix_spawnattr_init(&setup.attributes);
  if (rc != 0) return std::unexpected(os_error(rc));
  setup.have_attributes = true;

  if (launch.output) {
    auto opened =
        open_file(*launch.output, launch.append_output ? OpenFor::Append : OpenFor::Replace);
    if (!opened) return std::unexpected(std::move(opened.error().text));
    setup.output = std::move(*opened);
    rc = posix_spawn_file_actions_adddup2(&setup.actions, setup.output.get(), STDOUT_FILENO);
    if (rc == 0)
      rc = posix_spawn_file_actions_adddup2(&setup.actions, setup.output.get(), STDERR_FILENO);
    if (rc != 0) return std::unexpected(os_error(rc));
  }

  // The program starts in its folder and sees none of the launcher's open
  // files or sockets besides the standard streams.
  rc = posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) return std::unexpected(os_error(rc));

  // A session of its own: closing the launcher's terminal or interrupting its
  // process group leaves it running. Signal dispositions and the mask start
  // from the defaults, whatever the launcher's threads have set.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc = posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (rc != 0) return std::unexpected(os_error(rc));

  std::string program_text = executable.string();
  std::vector<std::string> argument_texts = launch.arguments;
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (std::string& argument : argument_texts) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!launch.environment.empty() || !withheld_from_children().empty()) {
    env_texts = child_environment(launch.environment);
    for (std::string& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  rc = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(),
                   envp.empty() ? environ : envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const ProcessSpec& launch) {
  auto pid = start(launch);
  if (!pid) return std::unexpected(std::move(pid.error()));
  try {
    std::thread([pid = *pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // The program runs already; calling this a failure would only invite a
    // second start. Without a waiting thread it stays a zombie after it ends,
    // until the launcher exits and the system collects it.
  }
  return {};
}

std::expected<ProcessEnd, std::string> run_to_end(const ProcessSpec& launch) {
  auto pid = start(launch);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return reap(*pid);
}

}  // namespace talvor::platform
