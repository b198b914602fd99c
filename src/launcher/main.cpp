#include "app/allocator.h"
#include "app/cli.h"
#include "launcher/window_main.h"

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

int window_failure(const std::string& message) {
  std::fprintf(stderr, "talvor-launcher: cannot start the window: %s\n", message.c_str());
  return 101;
}

// The folder of this executable, from the kernel rather than argv[0] or the
// search path, so the module is always the one installed beside it.
std::string executable_dir() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int run_window_module(int argc, char** argv) {
  const std::string dir = executable_dir();
  if (dir.empty()) return window_failure("the launcher's own location is unknown");
  // Installed: bin/talvor-launcher and lib/talvor-launcher/modules/<module>; in the
  // build tree the module sits next to the executable.
  const std::string candidates[] = {
      dir + "/../lib/talvor-launcher/modules/" + talvor::app::WINDOW_MODULE_NAME,
      dir + "/" + talvor::app::WINDOW_MODULE_NAME,
  };
  for (const std::string& path : candidates) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) continue;
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) return window_failure(dlerror());
    const auto entry =
        reinterpret_cast<talvor::app::WindowEntry>(dlsym(module, talvor::app::WINDOW_ENTRY_SYMBOL));
    if (entry == nullptr) return window_failure(path + " has no window entry point");
    return entry(argc, argv);
  }
  return window_failure(std::string(talvor::app::WINDOW_MODULE_NAME) + " is missing (looked in " +
                        dir + "/../lib/talvor-launcher/modules and " + dir + ")");
}

}  // namespace

int main(int argc, char** argv) {
  talvor::app::tune_allocator();
  if (!talvor::app::wants_command_line(argc, argv)) leave(run_window_module(argc, argv));
  leave(talvor::app::run_command_line(argc, argv));
}
