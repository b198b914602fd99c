#pragma once

// Text at the border of the Windows API: the launcher keeps UTF-8, Windows
// speaks UTF-16.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace talvor::platform {

// UTF-16 for `utf8`, or none when `utf8` is not valid UTF-8 (a lossy
// conversion could name a different file or pass a different argument).
std::optional<std::wstring> widen(std::string_view utf8);

// UTF-8 for `wide`; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's text for a Windows error code, in UTF-8, without the line
// break Windows ends it with.
std::string windows_error_text(DWORD error);
// The same, for a text that names the thing it failed on ("Bad EXE format
// for %1"): `subject` takes the place of each insert, instead of the insert
// standing in the text as it is.
std::string windows_error_text(DWORD error, std::wstring_view subject);

}  // namespace talvor::platform
