#include "cli/launch_mode.h"
#include "launcher/modules.h"
#include "platform/allocator.h"
#include "shell/engine_options.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void leave(int status) {
  // The runtime's threads and the shared client live until the process ends;
  // leaving without static destruction keeps them from being torn down
  // under a thread that still holds them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int start_failure(const char* mode, const std::string& message) {
  std::fprintf(stderr, "talvor-launcher: cannot start the %s: %s\n", mode, message.c_str());
  return 101;
}

#ifdef TALVOR_BUILD_MODULE_DIR
// The folder of this executable, from the kernel rather than argv[0] or the
// search path.
std::string executable_dir() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// `path` with every link resolved, or itself when it does not exist.
std::string resolved(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return path;
  std::string result(real);
  std::free(real);
  return result;
}
#endif

// The one folder the mode's modules are taken from, fixed when the program was
// built: beside the executable when it runs where it was built, else the
// installation's own module folder, an absolute path. Never a folder worked
// out from wherever a copy of the program happens to lie: a copy started from
// a shared folder (/tmp/x/) would otherwise run code that anyone could have
// put beside it or above it.
std::string module_dir() {
#ifdef TALVOR_BUILD_MODULE_DIR
  const std::string build_dir = resolved(TALVOR_BUILD_MODULE_DIR);
  if (executable_dir() == build_dir) return build_dir;
#endif
  return TALVOR_INSTALLED_MODULE_DIR;
}

// Opens the mode's module and runs its entry point.
int run_module(const talvor::app::LauncherModule& module, const char* mode, int argc, char** argv) {
  const std::string dir = module_dir();
  const std::string path = dir + "/" + module.file;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return start_failure(mode, std::string(module.file) + " is missing (looked in " + dir + ")");
  }
  // Local: the module's libraries stay out of the global symbol scope.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return start_failure(mode, dlerror());
  const auto entry = reinterpret_cast<talvor::app::ModuleEntry>(dlsym(handle, module.entry));
  if (entry == nullptr) return start_failure(mode, path + " has no entry point");
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  talvor::app::tune_allocator();
  if (!talvor::app::wants_command_line(argc, argv)) {
    // Before the window module loads the web engine, whose libraries start a
    // thread as they load.
    talvor::shell::set_engine_options();
    leave(run_module(talvor::app::WINDOW_MODULE, "window", argc, argv));
  }
  leave(run_module(talvor::app::COMMAND_LINE_MODULE, "command-line mode", argc, argv));
}
