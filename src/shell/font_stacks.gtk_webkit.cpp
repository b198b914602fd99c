// The family the WebKitGTK engine settles on for each of the page's font
// stacks, asked of fontconfig as the engine asks it.

#include "shell/font_stacks.gtk_webkit.h"

#include "shell/page_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace talvor::shell {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Names the engine maps through its own settings instead of asking
// fontconfig for them as they stand.
bool is_generic_family(std::string_view family) {
  static constexpr std::array<std::string_view, 10> generic{
      "serif",   "sans-serif", "sans", "monospace", "cursive",
      "fantasy", "system-ui",  "math", "emoji",     "fangsong"};
  for (std::string_view name : generic) {
    if (equal_ignoring_ascii_case(family, name)) return true;
  }
  return family.starts_with("-webkit-");  // -webkit-body, -webkit-pictograph and the like
}

// Names that stand for the system's own fonts on Apple's systems only. Here
// the engine resolves them to nothing and goes on to the next family of the
// stack, as it does for a family that is not installed.
bool is_apple_only_family(std::string_view family) {
  static constexpr std::array<std::string_view, 5> apple_only{
      "-apple-system", "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded"};
  for (std::string_view name : apple_only) {
    if (equal_ignoring_ascii_case(family, name)) return true;
  }
  return false;
}

struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

struct Style {
  int weight;  // CSS weight
  int slant;   // FC_SLANT_*
};

struct Match {
  std::string file;
  int index = 0;
  std::string family;  // the font's own (first) family name
};

bool readable(FcConfig* config, const char* file) {
  if (const FcChar8* sysroot = FcConfigGetSysRoot(config); sysroot != nullptr && *sysroot != 0) {
    const std::string rooted = std::string(reinterpret_cast<const char*>(sysroot)) + file;
    if (::access(rooted.c_str(), R_OK) == 0) return true;
  }
  return ::access(file, R_OK) == 0;
}

// The font the engine's font manager takes for one family and style: the
// font fontconfig matches for the configured request, kept only when one of
// its family names is among the request's strongly bound families (those up
// to the last family that configuration did not add as a mere default).
std::optional<Match> match_family(FcConfig* config, const std::string& family, Style style) {
  Pattern pattern(FcPatternCreate());
  if (!pattern ||
      !FcPatternAddString(pattern.get(), FC_FAMILY,
                          reinterpret_cast<const FcChar8*>(family.c_str())) ||
      !FcPatternAddInteger(pattern.get(), FC_WEIGHT, FcWeightFromOpenType(style.weight)) ||
      !FcPatternAddInteger(pattern.get(), FC_WIDTH, FC_WIDTH_NORMAL) ||
      !FcPatternAddInteger(pattern.get(), FC_SLANT, style.slant) ||
      !FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) {
    return std::nullopt;
  }
  FcDefaultSubstitute(pattern.get());

  std::vector<const char*> requested;
  int last_strong = -1;
  FcValue value;
  FcValueBinding binding;
  for (int id = 0;
       FcPatternGetWithBinding(pattern.get(), FC_FAMILY, id, &value, &binding) == FcResultMatch;
       ++id) {
    requested.push_back(value.type == FcTypeString ? reinterpret_cast<const char*>(value.u.s)
                                                   : nullptr);
    if (binding != FcValueBindingWeak) last_strong = id;
  }
  // All weak: every family counts.
  if (last_strong >= 0) requested.resize(static_cast<std::size_t>(last_strong) + 1);

  FcResult result = FcResultNoMatch;
  Pattern font(FcFontMatch(config, pattern.get(), &result));
  if (!font) return std::nullopt;
  FcChar8* file = nullptr;
  if (FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch ||
      !readable(config, reinterpret_cast<const char*>(file))) {
    return std::nullopt;
  }
  Match match{reinterpret_cast<const char*>(file), 0, {}};
  FcPatternGetInteger(font.get(), FC_INDEX, 0, &match.index);

  bool named = false;
  for (int id = 0; !named; ++id) {
    FcChar8* name = nullptr;
    const FcResult got = FcPatternGetString(font.get(), FC_FAMILY, id, &name);
    if (got == FcResultNoId) break;
    if (got != FcResultMatch || name == nullptr) continue;
    if (match.family.empty()) match.family = reinterpret_cast<const char*>(name);
    for (const char* wanted : requested) {
      if (wanted != nullptr &&
          FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(wanted)) == 0) {
        named = true;
        break;
      }
    }
  }
  if (!named || match.family.empty()) return std::nullopt;
  return match;
}

// Safe to write between double quotes in a style sheet.
bool quotable(std::string_view family) {
  return !family.empty() && std::none_of(family.begin(), family.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
  });
}

}  // namespace

std::optional<std::string> settled_family(FcConfig* config, const FontStack& stack,
                                          std::span<const int> weights) {
  std::vector<Style> styles;
  for (int weight : weights) styles.push_back({weight, FC_SLANT_ROMAN});
  styles.push_back({400, FC_SLANT_ITALIC});

  std::optional<std::string> settled;
  for (const Style& style : styles) {
    std::optional<Match> chosen;
    for (const std::string& family : stack.families) {
      if (is_generic_family(family)) break;
      if (is_apple_only_family(family)) continue;
      if ((chosen = match_family(config, family, style))) break;
    }
    if (!chosen) return std::nullopt;
    if (settled && *settled != chosen->family) return std::nullopt;
    settled = chosen->family;
    // Asked for by its own name, the settled family must give the same font.
    const std::optional<Match> direct = match_family(config, chosen->family, style);
    if (!direct || direct->file != chosen->file || direct->index != chosen->index) {
      return std::nullopt;
    }
  }
  return settled;
}

std::string settled_font_rules(const EmbeddedFiles& page_files, FcConfig* config) {
  std::vector<FontStack> stacks;
  std::vector<int> weights;
  for (const EmbeddedFile& file : page_files.files) {
    if (content_type_for(file.path) != "text/css") continue;
    const auto css = decompress(file);
    if (!css) continue;
    for (FontStack& stack : declared_font_stacks(*css)) stacks.push_back(std::move(stack));
    for (int weight : declared_font_weights(*css)) weights.push_back(weight);
  }
  if (stacks.empty()) return {};
  std::sort(weights.begin(), weights.end());
  weights.erase(std::unique(weights.begin(), weights.end()), weights.end());

  std::string declarations;
  for (const FontStack& stack : stacks) {
    const std::optional<std::string> family = settled_family(config, stack, weights);
    if (!family || !quotable(*family) ||
        equal_ignoring_ascii_case(stack.families.front(), *family)) {
      continue;
    }
    declarations += stack.property + ":\"" + *family + "\"," + stack.value + ";";
  }
  // Unlayered, so it takes precedence over the theme's layered declarations.
  return declarations.empty() ? std::string() : ":root{" + declarations + "}";
}

}  // namespace talvor::shell
