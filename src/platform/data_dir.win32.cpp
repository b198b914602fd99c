#include "platform/data_dir.h"
#include "platform/wide.win32.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace talvor::platform {

// The known folder is the system's answer; the environment has no say in it.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder(const Environment&) {
  wchar_t* folder = nullptr;
  const HRESULT result =
      ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    if (folder != nullptr) ::CoTaskMemFree(folder);
    return std::unexpected(std::string("unknown path"));
  }
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace talvor::platform
