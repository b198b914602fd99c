#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvor::platform {

namespace {

std::string os_error(int err) {
  return std::system_category().message(err);
}

// Owns the spawn descriptions so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::string& argument,
                                                const std::filesystem::path& working_dir) {
  // An argument cannot carry a NUL byte; cutting it there would hand the game
  // a different text than it was meant to get.
  if (argument.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));

  // The child changes directory before it executes, so a relative program
  // path would be looked up from the wrong place.
  std::error_code ec;
  const std::filesystem::path executable =
      program.is_absolute() ? program : std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(ec.message());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  setup.have_actions = true;
  rc = posix_spawnattr_init(&setup.attributes);
  if (rc != 0) return std::unexpected(os_error(rc));
  setup.have_attributes = true;

  // The game starts in its own folder and sees none of the launcher's open
  // files or sockets besides the standard streams.
  rc = posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) return std::unexpected(os_error(rc));

  // A session of its own: closing the launcher's terminal or interrupting its
  // process group leaves the game running. Signal dispositions and the mask
  // start from the defaults, whatever the launcher's threads have set.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc = posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (rc != 0) return std::unexpected(os_error(rc));

  // argv[0] is the program path, then exactly one argument, passed as it is:
  // no shell and no quoting rules stand between it and the game.
  std::string program_text = executable.string();
  std::string argument_text = argument;
  char* argv[] = {program_text.data(), argument_text.data(), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (rc != 0) return std::unexpected(os_error(rc));

  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // The game runs already; calling this a failure would only invite a
    // second start. Without a waiting thread it stays a zombie after it ends,
    // until the launcher exits and the system collects it.
  }
  return {};
}

}  // namespace talvor::platform
