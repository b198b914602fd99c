// A window of the shell with the shell's test page and a host of test
// commands, for driving the real engine from tests/e2e.
//
//   talvor-shell-testapp [--automation] [--developer-tools]
//
// Without --developer-tools it runs as a release build of the launcher does.

#include "shell/app_context.h"
#include "shell/application.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace talvor::shell {
const EmbeddedFiles& test_page_files();
}

namespace {

using talvor::shell::CallReply;
using talvor::shell::CallResult;

// Pulls "key":number out of the flat argument objects the test page sends.
std::string argument(std::string_view args, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = args.find(needle);
  if (at == std::string_view::npos) return {};
  std::size_t begin = at + needle.size();
  if (begin < args.size() && args[begin] == '"') {
    const std::size_t end = args.find('"', begin + 1);
    return std::string(args.substr(begin + 1, end - begin - 1));
  }
  const std::size_t end = args.find_first_of(",}", begin);
  return std::string(args.substr(begin, end - begin));
}

class TestHost : public talvor::shell::CommandHost {
 public:
  explicit TestHost(talvor::shell::Application& app) : app_(app) {}

  bool invoke(std::string_view command, std::string_view args_json, CallReply reply) override {
    const std::string args(args_json);
    if (command == "echo") {
      // Answers with its arguments, from another thread as the launcher's
      // workers do.
      std::thread([args, reply] { reply({true, args}); }).detach();
    } else if (command == "inline") {
      reply({true, "null"});
    } else if (command == "fail") {
      std::thread([reply] { reply({false, "the test command failed"}); }).detach();
    } else if (command == "ticks") {
      const int count = std::atoi(argument(args, "count").c_str());
      std::thread([this, count, reply] {
        for (int i = 1; i <= count; ++i) {
          app_.emit("tick", "{\"n\":" + std::to_string(i) + "}");
        }
        reply({true, std::to_string(count)});
      }).detach();
    } else if (command == "drop") {
      // Loses its reply without answering.
    } else {
      return false;
    }
    return true;
  }

 private:
  talvor::shell::Application& app_;
};

}  // namespace

int main(int argc, char** argv) {
  talvor::shell::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
    if (std::string_view(argv[i]) == "--developer-tools") options.developer_tools = true;
  }
  talvor::shell::Application app;
  TestHost host(app);
  app.handle_commands(host);
  auto context = talvor::shell::build_app_context(talvor::shell::test_page_files(),
                                                  talvor::shell::embedded_icon_files());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  if (auto ran = app.run(*context, options); !ran) {
    std::fprintf(stderr, "running the application failed: %s\n", ran.error().c_str());
    return 101;
  }
  return 0;
}
