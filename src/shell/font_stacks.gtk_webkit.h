#pragma once

// The family the web engine (WebKitGTK) settles on for each of the page's
// font stacks.
//
// The engine asks fontconfig for every family of a stack in turn, once per
// text style, until one of them is really installed (or bound strongly to an
// installed one); each of those questions walks the whole configured alias
// list. A stack that begins with families this machine lacks therefore costs
// several full lookups per text style while the first panel is drawn. Working
// out the family the engine will settle on ahead of time, on another thread,
// and naming it first in the stack lets the engine find it at the first
// question: the page shows the very same font, found sooner.

#include "shell/embedded_files.h"
#include "shell/font_stacks.h"

#include <fontconfig/fontconfig.h>

#include <optional>
#include <span>
#include <string>

namespace talvor::shell {

// The family whose font the engine draws for the stack in every given weight
// (upright, and italic at 400): the font fontconfig matches for the first
// family of the stack that is installed or strongly bound to an installed
// font. Nothing when a generic family comes first, when the weights settle on
// different families, or when asking for the settled family by name would
// not give the same font. `config` null means the current configuration.
std::optional<std::string> settled_family(FcConfig* config, const FontStack& stack,
                                          std::span<const int> weights);

// A style sheet that names, for every font stack of the page's style sheets,
// the family the engine settles on ahead of the declared stack. Empty when no
// stack gains from it (each already begins with its settled family).
std::string settled_font_rules(const EmbeddedFiles& page_files, FcConfig* config = nullptr);

}  // namespace talvor::shell
