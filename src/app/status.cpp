#include "app/terminal_text.h"
#include "app/commands.h"
#include "app/data_dir.h"
#include "gate/gate_client.h"
#include "runtime/runtime.h"

#include <cstdio>

namespace talvor::app {
namespace {

// One write, so that concurrent status checks never interleave their
// diagnostics. The first line is the fixed one, the error's own text and
// nothing else; what the HTTP client saw underneath (libcurl's words), when
// there is something, follows on a line of its own for whoever supports the
// player. It may quote the server, so it is made safe for a terminal.
void report_offline(const gate::GateError& error) {
  std::string lines = "manifest fetch failed (reporting offline): " + error.text() + "\n";
  if (!error.cause.empty()) lines += "manifest fetch cause: " + terminal_safe(error.cause) + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<std::expected<StatusReport, std::string>> get_status(const Context& context) {
  auto dir = create_data_dir(context.data_dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));

  // A gate that cannot be asked is not the player's error: the report says
  // "offline" and the reason goes to the diagnostics only.
  std::optional<gate::Manifest> manifest;
  const std::string base = context.gate_url;
  auto fetched = co_await gate::fetch_manifest(base, context.http());
  if (fetched) {
    manifest = std::move(*fetched);
  } else {
    report_offline(fetched.error());
  }
  // The report reads the disk and may ask the keyring (without a prompt, but
  // a busy keyring can be slow to answer): off the command workers.
  auto job = [dir = std::move(*dir), manifest = std::move(manifest)] {
    return build_status_report(dir, manifest);
  };
  co_return co_await runtime::run_blocking(context.blocking, std::move(job));
}

}  // namespace talvor::app
