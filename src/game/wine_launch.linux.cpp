#include "game/wine_launch.h"

#include "platform/process.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <system_error>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

// Written once `wineboot -i` has set a prefix up. Wine itself writes its
// registry files only when its server ends, which may be long after the game
// has started.
constexpr std::string_view kPrefixReadyMark = ".talvor-prefix-ready";

// A variable's value when it is set and not empty.
std::optional<std::string> env_text(const platform::Environment& env, std::string_view name) {
  const auto found = env.find(name);
  if (found == env.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/usr/bin:/bin";
  std::string text(size, '\0');
  ::confstr(_CS_PATH, text.data(), size);
  text.resize(size - 1);
  return text;
}

// Whether the character type of the locale the environment names is UTF-8.
// Wine decodes its arguments with it, so anything else mangles non-ASCII
// text on the way to the game. The name comes from LC_ALL, LC_CTYPE, LANG,
// the first that is set and not empty, as setlocale takes it.
bool locale_is_utf8(const platform::Environment& env) {
  std::string name = "C";
  for (const std::string_view variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (auto value = env_text(env, variable)) {
      name = std::move(*value);
      break;
    }
  }
  locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const std::string_view codeset = ::nl_langinfo_l(CODESET, locale);
  const bool utf8 = codeset == "UTF-8";
  ::freelocale(locale);
  return utf8;
}

bool prefix_is_ready(const fs::path& prefix) {
  std::error_code ec;
  return fs::exists(prefix / kPrefixReadyMark, ec) || fs::exists(prefix / "system.reg", ec);
}

}  // namespace

WineSettings resolve_wine_settings(const platform::Environment& env) {
  WineSettings settings;
  settings.runner = env_text(env, "TALVOR_WINE");
  settings.prefix = env_text(env, "TALVOR_WINEPREFIX");
  const auto path = env.find("PATH");
  settings.search_path = path != env.end() ? path->second : default_search_path();
  settings.debug_chosen = env.contains("WINEDEBUG");
  settings.utf8_locale = locale_is_utf8(env);
  settings.locale_from_lc_all = env_text(env, "LC_ALL").has_value();
  return settings;
}

std::expected<fs::path, std::string> find_wine_runner(const fs::path& binary,
                                                      const WineSettings& settings) {
  if (const auto& chosen = settings.runner) {
    std::error_code ec;
    fs::path runner = fs::absolute(*chosen, ec);
    if (ec || !is_executable_file(runner)) {
      return std::unexpected("the Wine named by TALVOR_WINE (" + *chosen +
                             ") is not an executable file");
    }
    return runner;
  }
  std::string_view rest(settings.search_path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry would mean the current folder, which is no place to
    // pick a runner from.
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / "wine";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(binary.filename().string() +
                         " is a Windows program and no Wine was found (install the wine "
                         "package or set TALVOR_WINE)");
}

fs::path wine_prefix(const fs::path& data_dir, const WineSettings& settings) {
  const fs::path chosen = settings.prefix ? fs::path(*settings.prefix) : data_dir / "wine";
  std::error_code ec;
  fs::path absolute = fs::absolute(chosen, ec);
  return (ec ? chosen : absolute).lexically_normal();
}

std::vector<std::pair<std::string, std::string>> wine_environment(const fs::path& prefix,
                                                                  const WineSettings& settings) {
  std::vector<std::pair<std::string, std::string>> env;
  std::string prefix_text = prefix.string();
  // Wine takes a trailing slash as part of the name of its server folder.
  while (prefix_text.size() > 1 && prefix_text.back() == '/') prefix_text.pop_back();
  env.emplace_back("WINEPREFIX", prefix_text);
  if (!settings.debug_chosen) env.emplace_back("WINEDEBUG", "-all");
  // Upstream Wine builds would otherwise offer to install .NET and Gecko;
  // and the prefix puts no menu entries or file associations on the desktop.
  env.emplace_back("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d");
  if (!settings.utf8_locale) {
    // LC_ALL outranks LC_CTYPE, so when it is what names the locale it is
    // the one to replace.
    env.emplace_back(settings.locale_from_lc_all ? "LC_ALL" : "LC_CTYPE", "C.UTF-8");
  }
  return env;
}

std::expected<void, std::string> start_under_wine(const fs::path& binary, const std::string& server,
                                                  const fs::path& working_dir,
                                                  const fs::path& data_dir,
                                                  const WineSettings& settings) {
  auto runner = find_wine_runner(binary, settings);
  if (!runner) return std::unexpected(std::move(runner.error()));

  const fs::path prefix = wine_prefix(data_dir, settings);
  const fs::path log = data_dir / WINE_LOG_NAME;
  {
    // The previous play's log stays readable beside the new one: a player
    // who starts again after a failure still has the failure's log. Keeping
    // it is best effort; without it the log is simply started afresh.
    std::error_code ignored;
    fs::rename(log, data_dir / WINE_PREVIOUS_LOG_NAME, ignored);
  }
  {
    std::ofstream fresh(log, std::ios::binary | std::ios::trunc);
    if (!fresh) {
      return std::unexpected("cannot write Wine's log " + log.string() + ": " +
                             std::system_category().message(errno));
    }
  }
  const auto env = wine_environment(prefix, settings);

  if (!prefix_is_ready(prefix)) {
    const auto created = platform::run_to_end(platform::ProcessSpec{
        .program = *runner,
        .arguments = {"wineboot", "-i"},
        .working_dir = data_dir,
        .environment = env,
        .output = log,
        .append_output = true,
    });
    std::string why;
    if (!created) {
      why = created.error();
    } else if (created->signal != 0) {
      why = "wineboot ended by signal " + std::to_string(created->signal);
    } else if (created->exit_status != 0) {
      why = "wineboot exited with status " + std::to_string(created->exit_status);
    }
    if (!why.empty()) {
      return std::unexpected("the Wine prefix " + prefix.string() + " could not be created (" +
                             why + "); Wine's log is " + log.string());
    }
    std::ofstream(prefix / kPrefixReadyMark) << "set up by wineboot -i\n";
  }

  auto started = platform::spawn_detached(platform::ProcessSpec{
      .program = *runner,
      .arguments = {binary.string(), server},
      .working_dir = working_dir,
      .environment = env,
      .output = log,
      .append_output = true,
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

}  // namespace talvor::app
