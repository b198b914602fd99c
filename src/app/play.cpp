#include "app/commands.h"
#include "app/data_dir.h"
#include "app/launcher_lock.h"
#include "game/game_binary.h"
#include "gate/gate_client.h"
#include "gate/version_tag.h"
#include "install/current_install.h"
#include "install/version_names.h"
#include "platform/file_io.h"
#include "runtime/runtime.h"

namespace talvor::app {

asio::awaitable<std::expected<void, std::string>> play(const Context& context,
                                                       runtime::OpLock& lock) {
  // Held through the manifest check as well, so the game is never started
  // from an installation that an update is replacing.
  const runtime::OpLock::Guard guard = co_await lock.acquire();

  auto dir = create_data_dir(context.data_dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Another launcher process on the same data directory waits here too. A
  // data directory that cannot hold the lock file leaves this process's
  // OpLock as the only guard.
  const runtime::FileLock process_guard = co_await lock_data_dir_best_effort(lock, *dir);

  auto current = install::read_current_install(*dir);
  if (!current) co_return std::unexpected(std::string(NO_VERSION_INSTALLED));
  // A re-install killed between its two renames leaves the installed copy
  // parked beside its place: it goes back, and nothing else is written.
  if (process_guard.owns()) install::restore_parked_version(*dir, *current);

  // The game only starts once the gate has confirmed it is current.
  const std::string base = context.gate_url;
  auto manifest = co_await gate::fetch_manifest(base, context.http());
  if (!manifest) {
    co_return std::unexpected("cannot verify current version: " + manifest.error().text());
  }
  if (gate::is_newer(manifest->min_launcher_version, LAUNCHER_VERSION)) {
    co_return std::unexpected(std::string("launcher update required"));
  }
  if (gate::is_newer(manifest->version, current->version)) {
    co_return std::unexpected(std::string("game update required"));
  }

  // Setting up a Wine prefix on the first start takes many seconds, so the
  // start runs on the pool for blocking work.
  auto start = [install_path = platform::path_from_utf8(current->install_path),
                server = manifest->server, data = *dir,
                wine = context.wine] { return launch_game(install_path, server, data, wine); };
  co_return co_await runtime::run_blocking(context.blocking, std::move(start));
}

}  // namespace talvor::app
