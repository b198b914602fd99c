// The executable's command-line mode starts without the window toolkit, and
// the window module is found where an installation puts it.

#include "launcher_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace talvor::test {
namespace {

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

// A copy of the program laid out as `cmake --install` lays it out, with or
// without its window module.
struct InstalledCopy {
  TempDir root;
  fs::path launcher() const { return root.path() / "bin" / "talvor-launcher"; }
  explicit InstalledCopy(bool with_module) {
    fs::create_directories(root.path() / "bin");
    fs::copy_file(LAUNCHER_BINARY, launcher());
    if (with_module) {
      const fs::path lib = root.path() / "lib" / "talvor-launcher" / "modules";
      fs::create_directories(lib);
      fs::copy_file(WINDOW_MODULE, lib / WINDOW_MODULE.filename());
    }
  }
};

TEST(WindowModuleTest, InstalledModuleRunsTheWindowEntry) {
  const InstalledCopy copy(true);
  // An unknown option is refused by the window's own flag parser, before any
  // display is opened: proof that the module was found and entered.
  const ProcessResult result =
      run_process(copy.launcher(), {"--no-such-flag"}, current_environment());
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_EQ(result.err, "talvor-launcher: unknown option --no-such-flag\n");
}

TEST(WindowModuleTest, MissingModuleIsAStartUpFailure) {
  const InstalledCopy copy(false);
  const ProcessResult result = run_process(copy.launcher(), {}, current_environment());
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("cannot start the window: talvor-launcher-window.so is missing"),
            std::string::npos)
      << result.err;
  // The command-line mode of the same copy is unaffected.
  EXPECT_EQ(run_process(copy.launcher(), {"--version"}, current_environment()).exit_code, 0);
}

}  // namespace
}  // namespace talvor::test
