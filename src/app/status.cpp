#include "app/cli.h"
#include "app/commands.h"
#include "app/data_dir.h"
#include "gate/gate_client.h"

#include <cstdio>

namespace talvor::app {
namespace {

// One whole line in one call, so that concurrent status checks never
// interleave their diagnostics.
void report_offline(const gate::GateError& error) {
  std::string line = "manifest fetch failed (reporting offline): " + error.text();
  // The fixed text is what the player sees elsewhere; the cause is what a
  // support engineer needs. It may quote the server, so it is made safe for
  // a terminal.
  if (!error.cause.empty()) line += " (cause: " + terminal_safe(error.cause) + ")";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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
  co_return build_status_report(*dir, manifest);
}

}  // namespace talvor::app
