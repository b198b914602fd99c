/*
 * Builds the context from the given environment table and the global runtime's blocking executor;
 * client stays null, so http() yields the shared one.
 */
#include "app/context.h"

#include "app/data_dir.h"
#include "gate/gate_client.h"
#include "runtime/runtime.h"
#include "text/utf8.h"

namespace talvor::app {

Context resolve_context(const platform::Environment& env) {
  Context context;
  // A failure is stored here and surfaces when create_data_dir is given it.
  context.data_dir = data_dir_location(env);
  const auto gate_url = env.find("TALVOR_GATE_URL");
  context.gate_url = gate_url != env.end() && text::is_valid_utf8(gate_url->second)
                         ? gate_url->second
                         : std::string(gate::DEFAULT_GATE_URL);
  context.blocking = runtime::Runtime::global().blocking();
  context.wine = resolve_wine_settings(env);
  return context;
}

}  // namespace talvor::app
