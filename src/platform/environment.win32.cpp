#include "platform/environment.h"
#include "platform/wide.win32.h"

#include <cwchar>

namespace talvor::platform {

Environment process_environment() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // NAME=value entries, each ended by a NUL, the block by an empty one. Names
  // that start with '=' are the shell's per-drive folders, not variables.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
    env.emplace(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace talvor::platform
