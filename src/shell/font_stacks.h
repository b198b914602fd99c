#pragma once

// The font stacks a page's stylesheets declare (see font_stacks.gtk_webkit.h
// for what the window does with them).

#include <string>
#include <string_view>
#include <vector>

namespace talvor::shell {

// One font stack a stylesheet declares as a custom property of the theme,
// such as `--font-sans: "Segoe UI", Arial, sans-serif`.
struct FontStack {
  std::string property;               // "--font-sans"
  std::string value;                  // the declared value, as written
  std::vector<std::string> families;  // unquoted, in order; generic names as written
};

// The font stacks a stylesheet declares: custom properties named
// --font-<word> whose value is a plain list of family names (the first
// declaration of each name). Values that use functions or escapes are left
// out.
std::vector<FontStack> declared_font_stacks(std::string_view css);

// The weights a stylesheet declares as --font-weight-<name> custom
// properties, with the normal and bold weights (400 and 700) always present.
std::vector<int> declared_font_weights(std::string_view css);

}  // namespace talvor::shell
