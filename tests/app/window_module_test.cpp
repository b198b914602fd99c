// The executable's command-line mode starts without the window toolkit, and
// each mode's module is found where an installation puts it.

#include "launcher_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace talvor::test {
namespace {

const fs::path CLI_MODULE = LAUNCHER_BINARY.parent_path() / "talvor-launcher-cli.so";
const fs::path WINDOW_MODULE = LAUNCHER_BINARY.parent_path() / "talvor-launcher-window.so";

TEST(WindowModuleTest, CommandLineModeLoadsNoToolkitLibraries) {
  Environment env = current_environment();
  env["LD_DEBUG"] = "libs";
  const ProcessResult result = run_process(LAUNCHER_BINARY, {"--version"}, env);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "talvor-launcher 0.1.0\n");
  // The loader's trace names every library it opens.
  ASSERT_NE(result.err.find("libcurl"), std::string::npos) << "no loader trace";
  for (const char* toolkit : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(result.err.find(toolkit), std::string::npos) << toolkit << " was loaded";
  }
}

// A copy of the program laid out as `cmake --install` lays it out, with the
// given modules.
struct InstalledCopy {
  TempDir root;
  fs::path launcher() const { return root.path() / "bin" / "talvor-launcher"; }
  explicit InstalledCopy(std::initializer_list<fs::path> modules) {
    fs::create_directories(root.path() / "bin");
    fs::copy_file(LAUNCHER_BINARY, launcher());
    const fs::path lib = root.path() / "lib" / "talvor-launcher" / "modules";
    fs::create_directories(lib);
    for (const fs::path& module : modules) fs::copy_file(module, lib / module.filename());
  }
};

// An unknown option is refused by the window's own flag parser, before any
// display is opened: proof that the window module was found and entered.
const std::vector<std::string> WINDOW_ARGS = {"--no-such-flag"};
const std::vector<std::string> CLI_ARGS = {"--version"};

TEST(WindowModuleTest, InstalledModulesRunTheirEntries) {
  const InstalledCopy copy({CLI_MODULE, WINDOW_MODULE});
  const ProcessResult window = run_process(copy.launcher(), WINDOW_ARGS, current_environment());
  EXPECT_EQ(window.exit_code, 2) << window.err;
  EXPECT_EQ(window.err,
            "talvor-launcher: unknown option --no-such-flag\n"
            "Try 'talvor-launcher --help' for more information.\n");
  const ProcessResult cli = run_process(copy.launcher(), CLI_ARGS, current_environment());
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(cli.out, "talvor-launcher 0.1.0\n");
}

TEST(WindowModuleTest, MissingModuleFailsItsModeOnly) {
  struct Case {
    fs::path present, missing;
    std::vector<std::string> failing_args, working_args;
    std::string message;
  };
  const Case cases[] = {
      {CLI_MODULE, WINDOW_MODULE, WINDOW_ARGS, CLI_ARGS,
       "talvor-launcher: cannot start the window: talvor-launcher-window.so is missing"},
      {WINDOW_MODULE, CLI_MODULE, CLI_ARGS, WINDOW_ARGS,
       "talvor-launcher: cannot start the command-line mode: talvor-launcher-cli.so is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing.filename().string());
    const InstalledCopy copy({c.present});
    const ProcessResult failed =
        run_process(copy.launcher(), c.failing_args, current_environment());
    EXPECT_EQ(failed.exit_code, 101);
    EXPECT_EQ(failed.err.rfind(c.message, 0), 0u) << failed.err;
    EXPECT_NE(run_process(copy.launcher(), c.working_args, current_environment()).exit_code, 101);
  }
}

}  // namespace
}  // namespace talvor::test
