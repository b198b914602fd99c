#pragma once

#include "app/context.h"
#include "app/wire_records.h"  // StatusReport, and the texts acted on
#include "build_info.h"
#include "gate/records.h"
#include "install/archive.h"
#include "runtime/op_lock.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvor::app {

inline constexpr std::string_view LAUNCHER_VERSION = build_info::launcher_version;

// {"launcherVersion":…,"installedVersion":…,…,"status":…}, every key in its
// declared order.
std::string to_json(const StatusReport& report);

// The download's progress, as the download reports it.
using UpdateProgress = install::DownloadProgress;
// {"downloaded":N,"total":N|null}
std::string to_json(const UpdateProgress& progress);

// UPDATE_PROGRESS_EVENT (app/wire_records.h) is the name the page listens for
// these under.

// Receives the update-progress events of `update`, from a worker thread.
class ProgressEmitter {
 public:
  virtual ~ProgressEmitter() = default;
  virtual void emit_update_progress(const UpdateProgress& progress) = 0;
};

StatusReport build_status_report(const std::filesystem::path& data_dir,
                                 const std::optional<gate::Manifest>& manifest);

// The three asynchronous commands; errors are the one text the page shows.
asio::awaitable<std::expected<StatusReport, std::string>> get_status(const Context& context);
asio::awaitable<std::expected<StatusReport, std::string>> update(const Context& context,
                                                                 runtime::OpLock& lock,
                                                                 ProgressEmitter& emitter);
asio::awaitable<std::expected<void, std::string>> play(const Context& context,
                                                       runtime::OpLock& lock);

}  // namespace talvor::app
