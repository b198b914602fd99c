// The launcher's settings as its environment gives them, read once at start.

#include "app/context.h"
#include "gate/gate_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvor::app {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// A variable left out of the list is unset, which the tables keep apart from one set to an empty
// string.
platform::Environment environment(const Variables& variables) {
  return platform::Environment(variables.begin(), variables.end());
}

// Names the input of a failing table row; without the placeholder, the row with no variables would
// leave a blank trace.
std::string describe(const Variables& variables) {
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + value + " ";
  return text.empty() ? "<empty environment>" : text;
}

TEST(Context, GateUrlIsTheVariableUnchangedWhenValidUtf8AndTheDefaultOtherwise) {
  struct Case {
    std::optional<std::string> variable;
    std::string expected;
  };
  const std::string fallback(gate::DEFAULT_GATE_URL);
  // Only the encoding decides: spaces, an empty string and text that is no URL come back
  // untouched. The bytes C3 A9 form one valid character, but FF cannot occur in UTF-8, so the last
  // row loses its whole value to the default, not just the bad byte.
  const Case cases[] = {
      {std::nullopt, fallback},
      {" http://gate.test:8080/a// ", " http://gate.test:8080/a// "},
      {"", ""},
      {"not a url", "not a url"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"http://gate.test/\xFF", fallback},
  };
  for (const Case& c : cases) {
    Variables variables;
    if (c.variable) variables.emplace_back("TALVOR_GATE_URL", *c.variable);
    SCOPED_TRACE(describe(variables));
    EXPECT_EQ(resolve_context(environment(variables)).gate_url, c.expected);
  }
}

TEST(Context, DataDirIsLocatedButNotCreated) {
  const Context located = resolve_context(environment({{"XDG_DATA_HOME", "/nonexistent/xdg"}}));
  ASSERT_TRUE(located.data_dir.has_value()) << located.data_dir.error();
  EXPECT_EQ(*located.data_dir, "/nonexistent/xdg/com.kestrelworks.talvor-launcher");

  // Without XDG_DATA_HOME, a relative HOME gives no usable base. The failure is held in data_dir,
  // so resolve_context still returns a Context.
  const Context unknown = resolve_context(environment({{"HOME", "relative"}}));
  ASSERT_FALSE(unknown.data_dir.has_value());
  EXPECT_EQ(unknown.data_dir.error(), "unknown path");
}

TEST(Context, WineSettingsFollowTheEnvironment) {
  struct Case {
    Variables variables;
    std::optional<std::string> runner;
    std::optional<std::string> prefix;
    std::optional<std::string> search_path;  // none: the system's default
    // True whenever WINEDEBUG is present, even if empty.
    bool debug_chosen;
    bool utf8_locale;
    // True when a non-empty LC_ALL decides the locale, whether or not that locale is UTF-8.
    bool locale_from_lc_all;
  };
  // Empty values differ by variable: an empty TALVOR_WINE or TALVOR_WINEPREFIX counts as unset,
  // while an empty PATH is kept. The locale comes from the first non-empty one of LC_ALL, LC_CTYPE
  // and LANG, so LC_ALL=C hides LC_CTYPE=C.UTF-8, but an empty LC_ALL lets it through. The last
  // row shows that a name ending in UTF-8 is not enough.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt, false, false, false},
      {{{"TALVOR_WINE", "/opt/wine/bin/wine"}, {"TALVOR_WINEPREFIX", "rel/prefix"}},
       "/opt/wine/bin/wine",
       "rel/prefix",
       std::nullopt,
       false,
       false,
       false},
      {{{"TALVOR_WINE", ""}, {"TALVOR_WINEPREFIX", ""}, {"PATH", ""}, {"WINEDEBUG", ""}},
       std::nullopt,
       std::nullopt,
       "",
       true,
       false,
       false},
      {{{"PATH", "/a:/b"}, {"WINEDEBUG", "+all"}},
       std::nullopt,
       std::nullopt,
       "/a:/b",
       true,
       false,
       false},
      {{{"LC_ALL", "C.UTF-8"}}, std::nullopt, std::nullopt, std::nullopt, false, true, true},
      {{{"LC_ALL", "C"}, {"LC_CTYPE", "C.UTF-8"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       false,
       true},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       true,
       false},
      {{{"LC_CTYPE", ""}, {"LANG", "C.UTF-8"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       true,
       false},
      {{{"LANG", "xx_NOWHERE.UTF-8"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       false,
       false},
  };
  const std::string default_path = resolve_wine_settings({}).search_path;
  EXPECT_NE(default_path.find("/bin"), std::string::npos) << default_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.variables));
    const WineSettings wine = resolve_context(environment(c.variables)).wine;
    EXPECT_EQ(wine.runner, c.runner);
    EXPECT_EQ(wine.prefix, c.prefix);
    // Only a row with no search path falls back to the default; the row with an empty PATH must
    // yield an empty string.
    EXPECT_EQ(wine.search_path, c.search_path.value_or(default_path));
    EXPECT_EQ(wine.debug_chosen, c.debug_chosen);
    EXPECT_EQ(wine.utf8_locale, c.utf8_locale);
    EXPECT_EQ(wine.locale_from_lc_all, c.locale_from_lc_all);
  }
}

TEST(Context, WineGetsItsPrefixQuietLogAndAUtf8CharacterType) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> prefix{"WINEPREFIX", "/data/wine"};
  const std::pair<std::string, std::string> overrides{"WINEDLLOVERRIDES",
                                                      "mscoree,mshtml=;winemenubuilder.exe=d"};
  struct Case {
    Variables variables;
    Env expected;
  };
  // The vectors compare in order as well as content. WINEDEBUG=-all is added only when the user
  // set no WINEDEBUG. A locale that is not UTF-8 is corrected through LC_CTYPE, unless LC_ALL
  // decided it: LC_ALL overrides LC_CTYPE, so it must be replaced itself.
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}}, {prefix, {"WINEDEBUG", "-all"}, overrides}},
      {{{"LANG", "C.UTF-8"}, {"WINEDEBUG", ""}}, {prefix, overrides}},
      {{{"LANG", "C"}}, {prefix, {"WINEDEBUG", "-all"}, overrides, {"LC_CTYPE", "C.UTF-8"}}},
      {{{"LC_ALL", "C"}, {"WINEDEBUG", "warn+all"}}, {prefix, overrides, {"LC_ALL", "C.UTF-8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.variables));
    const WineSettings wine = resolve_wine_settings(environment(c.variables));
    // The trailing slash is passed on purpose: WINEPREFIX is expected without it.
    EXPECT_EQ(wine_environment("/data/wine/", wine), c.expected);
  }
}

}  // namespace
}  // namespace talvor::app
