#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvor::install {

// An archive entry name turned into a relative path below the version
// directory, components joined by '/'. Both '/' and '\' separate components,
// because archives packed on Windows use either. Empty when the name denotes
// the directory itself (for example "./"). None when the name is absolute, has
// a drive or root prefix, holds a NUL byte, or its ".." components climb out
// of the directory.
std::optional<std::string> contained_entry_path(std::string_view name);

// Whether a symbolic link at `link_path` (as returned by contained_entry_path)
// with this target can only ever resolve to something inside the version
// directory. The target must be relative; its ".." components may only lead
// it, and may not climb above the version directory. This holds only where
// `link_path` is the link's physical place, that is where no parent of it is
// a link; the extraction makes sure of that (see zip_extract.cpp), and then
// chains of links stay inside as well.
bool is_contained_link_target(std::string_view link_path, std::string_view target);

}  // namespace talvor::install
