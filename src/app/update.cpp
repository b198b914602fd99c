#include "app/commands.h"
#include "app/data_dir.h"
#include "app/fault_text.h"
#include "app/invite_key.h"
#include "app/launcher_lock.h"
#include "gate/gate_client.h"
#include "gate/version_tag.h"
#include "install/archive.h"
#include "install/current_install.h"
#include "install/version_names.h"
#include "runtime/runtime.h"

#include <exception>
#include <system_error>

namespace talvor::app {
namespace {

inline constexpr std::string_view PLATFORM = "win64";

std::string archive_file_name(std::string_view version) {
  return "Talvor-" + std::string(version) + ".zip";
}

}  // namespace

asio::awaitable<std::expected<StatusReport, std::string>> update(const Context& context,
                                                                 runtime::OpLock& lock,
                                                                 ProgressEmitter& emitter) {
  // Held to the very end, so that a play or a second update never sees a
  // half-replaced installation.
  const runtime::OpLock::Guard guard = co_await lock.acquire();

  auto dir = create_data_dir(context.data_dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Another launcher process on the same data directory waits here too. A
  // data directory that cannot hold the lock file leaves this process's
  // OpLock as the only guard.
  const runtime::FileLock process_guard = co_await lock_data_dir_best_effort(lock, *dir);

  // Checked before any request: without a key the gate cannot grant anything.
  const std::optional<std::string> key = read_invite_key(*dir);
  if (!key) co_return std::unexpected(std::string(NO_INVITE_KEY_STORED));

  const std::string base = context.gate_url;
  auto manifest = co_await gate::fetch_manifest(base, context.http());
  if (!manifest) co_return std::unexpected(manifest.error().text());

  const std::optional<install::CurrentInstall> current = install::read_current_install(*dir);
  std::optional<std::string> installed;
  if (current) installed = current->version;

  if (gate::is_newer(manifest->min_launcher_version, LAUNCHER_VERSION)) {
    co_return std::unexpected(std::string("launcher update required before the game can update"));
  }
  if (installed && !gate::is_newer(manifest->version, *installed)) {
    // The game is current, so no install will mend a re-install that was
    // killed between its two renames: its parked copy goes back into place,
    // and that is all this answer ever writes.
    if (process_guard.owns()) install::restore_parked_version(*dir, *current);
    co_return build_status_report(*dir, *manifest);
  }

  // Arguments of a co_await call are passed as named values throughout: GCC 12
  // destroys some temporaries of a co_await expression twice.
  const std::string platform(PLATFORM);
  auto grant = co_await gate::request_download(base, *key, platform, context.http());
  if (!grant) co_return std::unexpected(grant.error().text());
  // The tag becomes a directory name; nothing is written under an untested one.
  if (auto valid = gate::check_version_tag(grant->version); !valid) {
    co_return std::unexpected(valid.error().text());
  }

  const std::string file_name = archive_file_name(grant->version);
  const install::ProgressCallback on_progress = [&emitter](const UpdateProgress& progress) {
    emitter.emit_update_progress(progress);
  };
  auto archive =
      co_await install::download_archive(*dir, grant->url, file_name, install::kDiskReserve,
                                         on_progress, context.http(), context.blocking);
  if (!archive) co_return std::unexpected(archive.error().text());

  // Hashing and unpacking are long and blocking; they get their own copies
  // of everything so the job does not depend on this frame.
  std::expected<std::filesystem::path, install::InstallError> installed_dir =
      std::unexpected(install::InstallError::io("installation did not run"));
  std::string job_failure;
  auto job = [data = *dir, path = *archive, sha256 = grant->sha256, version = grant->version] {
    return install::install_archive(data, path, sha256, version);
  };
  try {
    installed_dir = co_await runtime::run_blocking(context.blocking, std::move(job));
  } catch (const std::exception& fault) {
    job_failure = fault_text(fault, "the installation job failed");
  } catch (...) {
    job_failure = "the installation job failed";
  }
  if (!job_failure.empty()) co_return std::unexpected(std::move(job_failure));
  if (!installed_dir) co_return std::unexpected(installed_dir.error().text());

  // Left behind, the archive is removed by the next download anyway.
  std::error_code ignored;
  std::filesystem::remove(*archive, ignored);

  co_return build_status_report(*dir, *manifest);
}

}  // namespace talvor::app
