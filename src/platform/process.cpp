// The process calls that are the same on every system.

#include "platform/process.h"

#include <string>
#include <utility>
#include <vector>

namespace talvor::platform {

namespace {
// Keeps one process-wide list of withheld variable names, built on first use, and turns the
// single-argument launch into a ProcessSpec for the full overload.
std::vector<std::string>& withheld_names() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void withhold_from_children(std::string name) {
  withheld_names().push_back(std::move(name));
}

// Returns the live list without a lock, so a later withhold_from_children may reallocate it under
// a caller still iterating.
const std::vector<std::string>& withheld_from_children() {
  return withheld_names();
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::string& argument,
                                                const std::filesystem::path& working_dir) {
  ProcessSpec launch;
  launch.program = program;
  // An empty `argument` still makes a one-element list, so the program receives an empty argument
  // rather than none.
  launch.arguments = {argument};
  launch.working_dir = working_dir;
  return spawn_detached(launch);
}

}  // namespace talvor::platform
