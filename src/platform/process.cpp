// The process calls that are the same on every system.

#include "platform/process.h"

namespace talvor::platform {

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::string& argument,
                                                const std::filesystem::path& working_dir) {
  ProcessSpec launch;
  launch.program = program;
  launch.arguments = {argument};
  launch.working_dir = working_dir;
  return spawn_detached(launch);
}

}  // namespace talvor::platform
