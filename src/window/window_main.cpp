#include "window/window_main.h"

#include "app/commands.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/terminal_text.h"
#include "cli/cli.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime/op_lock.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/build_config.h"
#include "shell/context_thread.h"
#include "window/loopback_origin.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvor::app {

namespace {

// The update-progress events of `update`, from a worker thread to the page.
class PageProgressEmitter final : public ProgressEmitter {
 public:
  explicit PageProgressEmitter(shell::Application& app) : app_(app) {}
  void emit_update_progress(const UpdateProgress& progress) override {
    app_.emit(UPDATE_PROGRESS_EVENT, to_json(progress));
  }

 private:
  shell::Application& app_;
};

// Hands every command the page calls to the dispatcher.
class DispatcherHost final : public shell::CommandHost {
 public:
  explicit DispatcherHost(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  bool invoke(std::string_view command, std::string_view args_json,
              shell::CallReply reply) override {
    return dispatcher_.dispatch(command, args_json,
                                [reply = std::move(reply)](CommandOutcome outcome) {
                                  reply({outcome.ok, std::move(outcome.payload)});
                                });
  }

 private:
  Dispatcher& dispatcher_;
};

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
}

struct WindowFlags {
  shell::RunOptions options;
  std::string unknown;
  bool bad_dev_server = false;
};

WindowFlags parse_flags(int argc, char** argv) {
  WindowFlags flags;
  flags.options.developer_tools = shell::build_config::developer_tools;
  if (shell::build_config::dev_server_page) {
    flags.options.dev_server_url = shell::build_config::dev_server_url;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      // Only WebKitWebDriver starts the launcher with this.
      flags.options.automation = true;
    } else if (arg == "--dev-server") {
      flags.options.dev_server_url = shell::build_config::dev_server_url;
    } else if (arg.starts_with("--dev-server=")) {
      // The page it serves gets the command channel: only this machine's
      // own development server may provide it.
      if (is_loopback_http_origin(arg.substr(13))) {
        flags.options.dev_server_url = arg.substr(13);
      } else {
        flags.bad_dev_server = true;
      }
    } else if (flags.unknown.empty()) {
      flags.unknown = arg;
    }
  }
  return flags;
}

// The data folder's path, not created: one running window per folder.
std::string instance_key(const Context& context) {
  if (!context.data_dir) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(*context.data_dir, ec);
  return ec ? context.data_dir->string() : dir.string();
}

}  // namespace

int run_window(int argc, char** argv) {
  WindowFlags flags = parse_flags(argc, argv);
  if (!flags.unknown.empty()) {
    return print_usage_error("unknown option " + terminal_safe(flags.unknown));
  }
  if (flags.bad_dev_server) {
    return print_usage_error(
        "--dev-server takes a loopback http origin, such as http://localhost:1420");
  }

  // First, before the runtime's pools start: it makes sure of the engine's
  // options in the environment (main set them before loading this module).
  // Those are the engine's alone; the game is started without them.
  shell::Application app;
  for (const std::string& name : app.engine_variables()) platform::withhold_from_children(name);
  const Context settings = resolve_context(platform::process_environment());
  runtime::OpLock& lock = app.manage<runtime::OpLock>();
  // Said once per wait, as the command-line mode does; closing the window
  // gives the wait up (the process ends with the event loop).
  lock.set_other_process_notice([] {
    std::fputs("talvor-launcher: waiting for another launcher to finish with this data folder\n",
               stderr);
    std::fflush(stderr);
  });
  PageProgressEmitter emitter(app);
  Dispatcher dispatcher(
      settings, lock, emitter,
      shell::backend_stores_key_inline() ? KeyStoring::inline_on_caller : KeyStoring::on_workers);
  DispatcherHost host(dispatcher);
  app.handle_commands(host);

  std::optional<std::expected<shell::AppContext, std::string>> context;
  const auto thread = shell::run_on_thread_with_stack(shell::CONTEXT_THREAD_STACK_SIZE, [&] {
    context = shell::build_app_context(shell::embedded_page_files(), shell::embedded_icon_files());
  });
  if (!thread) {
    return fatal(thread.error() == shell::ThreadRunError::cannot_create
                     ? "unable to create thread with 8MiB stack"
                     : "the generated application context failed during creation");
  }
  if (!context || !*context) {
    return fatal("the generated application context failed during creation: " +
                 (context ? context->error() : std::string("no context was produced")));
  }

  flags.options.instance_key = instance_key(settings);
  if (auto ran = app.run(**context, flags.options); !ran) {
    return fatal("running the application failed: " + ran.error());
  }
  // The window is closed. Commands still running on the runtime's workers
  // (an update mid-download) are abandoned rather than joined, and a game
  // that was started keeps running as a process of its own.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace talvor::app
