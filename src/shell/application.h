#pragma once

#include "shell/app_context.h"
#include "shell/backend.h"
#include "shell/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvor::shell {

// The shell application as the launcher assembles it at start-up: the state
// it manages, the handler of the page's commands, then the window.
class Application {
 public:
  // Create it first, before the process starts any thread: it prepares the
  // backend's engine through the environment.
  Application() : engine_variables_(prepare_backend_process()) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers one value of type T that lives as long as the application.
  // A second registration of the same type is a programming error and stops
  // the process.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    const std::type_index key(typeid(T));
    if (state_.contains(key)) {
      std::fprintf(stderr, "state of type %s is already managed by the application\n",
                   typeid(T).name());
      std::abort();
    }
    auto owned = std::shared_ptr<void>(new T(std::forward<Args>(args)...),
                                       [](void* value) { delete static_cast<T*>(value); });
    T& value = *static_cast<T*>(owned.get());
    state_.emplace(key, std::move(owned));
    return value;
  }

  // The environment variables set for the engine alone (see
  // prepare_backend_process).
  const std::vector<std::string>& engine_variables() const { return engine_variables_; }

  // The handler of every command the page calls.
  void handle_commands(CommandHost& host) { bridge_.set_host(host); }

  // Pushes an event with a JSON payload to the page's listeners; any thread.
  void emit(std::string_view event, std::string payload_json) {
    bridge_.emit(event, std::move(payload_json));
  }

  // Opens the window from the context and runs the event loop until it is
  // closed.
  std::expected<void, std::string> run(const AppContext& context, const RunOptions& options) {
    bridge_.set_permissions(context.permissions);
    return run_backend(context, options, bridge_);
  }

 private:
  std::vector<std::string> engine_variables_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  Bridge bridge_;
};

}  // namespace talvor::shell
