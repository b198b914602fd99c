#include "shell/font_stacks.h"
#include "shell/font_stacks.gtk_webkit.h"
#include "shell/brotli_text.h"
#include "support/temp_dir.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvor::shell {
namespace {

using Families = std::vector<std::string>;

TEST(FontStacks, ReadsTheThemesPlainFamilyLists) {
  // Shaped like the page build's theme layer.
  const std::string css =
      "@layer theme{:root,:host{--font-sans:\"Segoe UI\", Roboto, Arial, sans-serif;"
      "--font-mono:Consolas, \"Liberation Mono\", 'Courier New', monospace;"
      "--font-weight-bold:700;--default-font-family:var(--font-sans)}}"
      "@layer base{html{font-family:var(--default-font-family,ui-sans-serif)}"
      ".a{--font-serif:Times   New Roman,serif}.b{--font-sans:Other}}";
  const std::vector<FontStack> stacks = declared_font_stacks(css);
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].property, "--font-sans");
  EXPECT_EQ(stacks[0].value, "\"Segoe UI\", Roboto, Arial, sans-serif");
  EXPECT_EQ(stacks[0].families, (Families{"Segoe UI", "Roboto", "Arial", "sans-serif"}));
  EXPECT_EQ(stacks[1].property, "--font-mono");
  EXPECT_EQ(stacks[1].families,
            (Families{"Consolas", "Liberation Mono", "Courier New", "monospace"}));
  // Unquoted names of several words read as CSS reads them; the second
  // declaration of --font-sans is not a second stack.
  EXPECT_EQ(stacks[2].property, "--font-serif");
  EXPECT_EQ(stacks[2].families, (Families{"Times New Roman", "serif"}));
}

TEST(FontStacks, LeavesOutValuesThatAreNotPlainFamilyLists) {
  const char* cases[] = {
      ":root{--font-sans:var(--other), Arial}",  // a function
      ":root{--font-sans:\"A\\\"B\", Arial}",    // an escape
      ":root{--font-sans:Arial !important}",     // not a name
      ":root{--font-sans:Arial,}",               // trailing comma
      ":root{--font-sans:, Arial}",              // empty name
      ":root{--font-sans:\"\", Arial}",          // empty quoted name
      ":root{--font-sans:\"Arial}",              // unterminated quote
      ":root{--font-sans:Arial",                 // unterminated declaration
      ":root{--font-weight-bold:700}",           // not a stack
      ".a{font-family:var(--font-sans)}",        // a use, not a declaration
  };
  for (const char* css : cases) EXPECT_TRUE(declared_font_stacks(css).empty()) << css;
}

TEST(FontStacks, WeightsAreNormalBoldAndTheDeclaredOnes) {
  EXPECT_EQ(declared_font_weights(""), (std::vector<int>{400, 700}));
  EXPECT_EQ(declared_font_weights(":root{--font-weight-semibold:600;--font-weight-bold:700;"
                                  "--font-weight-thin: 100 }.x{--font-weight-odd:bold;"
                                  "--font-weight-huge:5000}"),
            (std::vector<int>{100, 400, 600, 700}));
}

// A fontconfig configuration of its own: three DejaVu faces in a temporary
// folder, a strong and a weak alias of DejaVu Sans, and the generic names.
class SettledFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path system = "/usr/share/fonts/truetype/dejavu";
    std::filesystem::create_directories(fonts_ / "fonts");
    for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"}) {
      std::error_code ec;
      std::filesystem::copy_file(system / face, fonts_ / "fonts" / face, ec);
      ASSERT_FALSE(ec) << "the DejaVu fonts (fonts-dejavu-core) are needed: " << ec.message();
    }
    const std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
        "<fontconfig><dir>" +
        (fonts_ / "fonts").string() + "</dir><cachedir>" + (fonts_ / "cache").string() +
        "</cachedir>"
        "<alias binding=\"same\"><family>Talvor Same</family>"
        "<accept><family>DejaVu Sans</family></accept></alias>"
        "<alias><family>Talvor Weak</family><default><family>DejaVu Sans</family></default>"
        "</alias>"
        "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>"
        "<alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer>"
        "</alias></fontconfig>";
    config_.reset(FcConfigCreate());
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(
        config_.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config_.get()));
  }

  std::optional<std::string> settle(Families families) {
    const FontStack stack{"--font-test", "", std::move(families)};
    const std::array<int, 2> weights{400, 700};
    return settled_family(config_.get(), stack, weights);
  }

  struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
  };
  test::TempDir fonts_;
  std::unique_ptr<FcConfig, ConfigDeleter> config_;
};

TEST_F(SettledFonts, SettlesOnTheFirstFamilyThatIsInstalledOrStronglyBound) {
  const struct {
    Families stack;
    std::optional<std::string> settled;
  } cases[] = {
      {{"Nope", "DejaVu Sans", "sans-serif"}, "DejaVu Sans"},
      {{"DejaVu Sans Mono", "DejaVu Sans"}, "DejaVu Sans Mono"},
      {{"dejavu sans mono"}, "DejaVu Sans Mono"},  // named as the font names itself
      // A strong alias stands for its font; a weak one (a mere default) does not.
      {{"Nope", "Talvor Same", "DejaVu Sans Mono"}, "DejaVu Sans"},
      {{"Talvor Weak", "DejaVu Sans Mono"}, "DejaVu Sans Mono"},
      // The engine maps generic names through its own settings: left alone.
      {{"Nope", "sans-serif", "DejaVu Sans"}, std::nullopt},
      {{"monospace"}, std::nullopt},
      {{"system-ui", "DejaVu Sans"}, std::nullopt},
      {{"-webkit-body", "DejaVu Sans"}, std::nullopt},
      // Names only Apple's systems resolve are passed over, as the engine
      // passes over them here.
      {{"-apple-system", "BlinkMacSystemFont", "DejaVu Sans"}, "DejaVu Sans"},
      {{"ui-monospace", "SFMono-Regular", "DejaVu Sans Mono", "monospace"}, "DejaVu Sans Mono"},
      {{"Nope", "Talvor Weak"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle(c.stack), c.settled) << c.stack.front() << " (" << c.stack.size() << ")";
  }
}

TEST_F(SettledFonts, RulesNameTheSettledFamilyFirstWhereThatSavesLookups) {
  const std::string css =
      ":root{--font-sans:\"Nope\", 'Talvor Same', sans-serif;"
      "--font-mono:\"DejaVu Sans Mono\", monospace;--font-serif:Nope, serif}";
  const std::string html = "<link rel=stylesheet href=/assets/a.css>--font-sans:Nope, Ignored;";
  const std::string css_bytes = brotli_compress(css), html_bytes = brotli_compress(html);
  const std::array<EmbeddedFile, 2> files{{
      {"/assets/a.css",
       {reinterpret_cast<const unsigned char*>(css_bytes.data()), css_bytes.size()},
       css.size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(html_bytes.data()), html_bytes.size()},
       html.size()},
  }};
  const EmbeddedFiles page{files, "'sha256-test='"};
  // The mono stack already begins with its family and the serif one settles
  // on none: only the sans stack gets a rule, its declared value kept whole.
  EXPECT_EQ(settled_font_rules(page, config_.get()),
            ":root{--font-sans:\"DejaVu Sans\",\"Nope\", 'Talvor Same', sans-serif;}");

  const std::string plain = ":root{--font-mono:\"DejaVu Sans Mono\", monospace}";
  const std::string plain_bytes = brotli_compress(plain);
  const std::array<EmbeddedFile, 1> plain_files{{
      {"/assets/a.css",
       {reinterpret_cast<const unsigned char*>(plain_bytes.data()), plain_bytes.size()},
       plain.size()},
  }};
  EXPECT_EQ(settled_font_rules({plain_files, ""}, config_.get()), "");
}

}  // namespace
}  // namespace talvor::shell
