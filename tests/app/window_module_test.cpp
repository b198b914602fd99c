// The executable's command-line mode starts without the window toolkit, and
// each mode's module comes only from the folder fixed for it when the program
// was built.

#include "launcher_harness.h"
#include "launcher_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace talvor::test {
namespace {

// What --version prints.
const std::string CLI_VERSION = "talvor-launcher " + kLauncherVersion + "\n";

const fs::path CLI_MODULE = LAUNCHER_BINARY.parent_path() / "talvor-launcher-cli.so";
const fs::path WINDOW_MODULE = LAUNCHER_BINARY.parent_path() / "talvor-launcher-window.so";

TEST(WindowModuleTest, CommandLineModeLoadsNoToolkitLibraries) {
  Environment env = current_environment();
  env["LD_DEBUG"] = "libs";
  const ProcessResult result = run_process(LAUNCHER_BINARY, {"--version"}, env);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, CLI_VERSION);
  // The loader's trace names every library it opens.
  ASSERT_NE(result.err.find("libcurl"), std::string::npos) << "no loader trace";
  for (const char* toolkit : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(result.err.find(toolkit), std::string::npos) << toolkit << " was loaded";
  }
}

// The front built like the installed program, whose module folder is a fixed
// folder of the build tree (tests.cmake), and the real program's installed
// module folder.
const fs::path FRONT_BINARY = TALVOR_TEST_FRONT_BINARY;
const fs::path FRONT_MODULE_DIR = TALVOR_TEST_FRONT_MODULE_DIR;
const fs::path INSTALLED_MODULE_DIR = TALVOR_TEST_INSTALLED_MODULE_DIR;

// An unknown option is refused by the window's own flag parser, before any
// display is opened: proof that the window module was found and entered.
const std::vector<std::string> WINDOW_ARGS = {"--no-such-flag"};
const std::vector<std::string> CLI_ARGS = {"--version"};
constexpr std::string_view WINDOW_REFUSAL =
    "talvor-launcher: unknown option --no-such-flag\n"
    "Try 'talvor-launcher --help' for more information.\n";

// A copy of `program` at `root`/`where`, with something that looks like each
// module planted in every folder a lookup relative to the copy could try:
// beside it, and in lib/talvor-launcher/modules under each folder above it.
// Loading any of them fails with an error that names its path.
void copy_with_planted_modules(const fs::path& program, const fs::path& root,
                               const fs::path& where) {
  const fs::path copy = root / where / "talvor-launcher";
  fs::create_directories(copy.parent_path());
  fs::copy_file(program, copy);
  std::vector<fs::path> folders = {copy.parent_path()};
  for (fs::path up = copy.parent_path(); up != root.parent_path(); up = up.parent_path()) {
    folders.push_back(up / "lib/talvor-launcher/modules");
    folders.push_back(up / "lib");
  }
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    for (const fs::path& module : {CLI_MODULE, WINDOW_MODULE}) {
      write_file(folder / module.filename(), "planted: not a module\n");
    }
  }
}

// The installed folder of the test front, holding the given modules.
void fill_front_modules(std::initializer_list<fs::path> modules) {
  fs::remove_all(FRONT_MODULE_DIR);
  fs::create_directories(FRONT_MODULE_DIR);
  for (const fs::path& module : modules)
    fs::copy_file(module, FRONT_MODULE_DIR / module.filename());
}

TEST(WindowModuleTest, ModulesComeOnlyFromTheFoldersFixedAtBuildTime) {
  struct Case {
    std::string name;
    fs::path program;
    fs::path where;                            // of the copy below its temporary root
    std::vector<fs::path> installed_modules;   // in the front's installed folder
    std::string window_err, cli_out, cli_err;  // what each mode shows
  };
  const std::string front_missing = " is missing (looked in " + FRONT_MODULE_DIR.string() + ")\n";
  const Case cases[] = {
      {"installed layout, started from anywhere",
       FRONT_BINARY,
       "x",
       {CLI_MODULE, WINDOW_MODULE},
       std::string(WINDOW_REFUSAL),
       std::string(CLI_VERSION),
       ""},
      {"installed layout, bin/ beside lib/",
       FRONT_BINARY,
       "usr/bin",
       {CLI_MODULE, WINDOW_MODULE},
       std::string(WINDOW_REFUSAL),
       std::string(CLI_VERSION),
       ""},
      {"window module missing",
       FRONT_BINARY,
       "x",
       {CLI_MODULE},
       "talvor-launcher: cannot start the window: talvor-launcher-window.so" + front_missing,
       std::string(CLI_VERSION),
       ""},
      {"command-line module missing",
       FRONT_BINARY,
       "x",
       {WINDOW_MODULE},
       std::string(WINDOW_REFUSAL),
       "",
       "talvor-launcher: cannot start the command-line mode: talvor-launcher-cli.so" +
           front_missing},
      {"nothing installed",
       FRONT_BINARY,
       "x",
       {},
       "talvor-launcher: cannot start the window: talvor-launcher-window.so" + front_missing,
       "",
       "talvor-launcher: cannot start the command-line mode: talvor-launcher-cli.so" +
           front_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_front_modules({});
    for (const fs::path& module : c.installed_modules) {
      fs::copy_file(module, FRONT_MODULE_DIR / module.filename());
    }
    TempDir root;
    copy_with_planted_modules(c.program, root.path(), c.where);
    const fs::path copy = root.path() / c.where / "talvor-launcher";
    const ProcessResult window = run_process(copy, WINDOW_ARGS, current_environment());
    EXPECT_EQ(window.err, c.window_err);
    EXPECT_EQ(window.exit_code, c.window_err == WINDOW_REFUSAL ? 2 : 101);
    const ProcessResult cli = run_process(copy, CLI_ARGS, current_environment());
    EXPECT_EQ(cli.out, c.cli_out);
    EXPECT_EQ(cli.err, c.cli_err);
    EXPECT_EQ(cli.exit_code, c.cli_err.empty() ? 0 : 101);
  }
  fs::remove_all(FRONT_MODULE_DIR);
}

TEST(WindowModuleTest, ACopyOfTheBuiltProgramIgnoresModulesAroundIt) {
  // The program from the build tree, copied elsewhere: not its build tree,
  // so only the installed folder counts, whatever lies around the copy.
  for (const fs::path where : {"x", "usr/bin"}) {
    SCOPED_TRACE(where.string());
    TempDir root;
    copy_with_planted_modules(LAUNCHER_BINARY, root.path(), where);
    const fs::path copy = root.path() / where / "talvor-launcher";
    for (const auto& [args, module] :
         {std::pair{CLI_ARGS, CLI_MODULE}, std::pair{WINDOW_ARGS, WINDOW_MODULE}}) {
      const ProcessResult run = run_process(copy, args, current_environment());
      EXPECT_EQ(run.err.find(root.path().string()), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("planted"), std::string::npos) << run.err;
      if (!fs::exists(INSTALLED_MODULE_DIR / module.filename())) {
        EXPECT_EQ(run.exit_code, 101);
        EXPECT_NE(run.err.find(module.filename().string() + " is missing (looked in " +
                               INSTALLED_MODULE_DIR.string() + ")"),
                  std::string::npos)
            << run.err;
      }
    }
  }
  // From its build tree it runs with the modules beside it.
  const ProcessResult built = run_process(LAUNCHER_BINARY, CLI_ARGS, current_environment());
  EXPECT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.out, CLI_VERSION);
}

// The network and crypto libraries are opened when first used, not with the
// window module: the window's first frame needs neither.
TEST(WindowModuleTest, WindowModeOpensNoNetworkOrCryptoLibraryBeforeItNeedsOne) {
  Environment env = current_environment();
  env["LD_DEBUG"] = "libs";
  const ProcessResult result = run_process(LAUNCHER_BINARY, WINDOW_ARGS, env);
  ASSERT_NE(result.err.find(WINDOW_REFUSAL), std::string::npos) << result.err;
  ASSERT_NE(result.err.find("talvor-launcher-window.so"), std::string::npos) << "no loader trace";
  ASSERT_NE(result.err.find("libwebkit2gtk"), std::string::npos) << result.err;
  for (const char* late : {"libcurl", "libcrypto.so", "libssl.so"}) {
    EXPECT_EQ(result.err.find(late), std::string::npos) << late << " was loaded";
  }
}

}  // namespace
}  // namespace talvor::test
