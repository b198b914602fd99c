// The WebView2 loader the build puts beside the programs: a 64-bit DLL that
// opens by its full path and exports the two functions the window looks up.
// Under Wine, which has no WebView2 runtime, the version query answers that
// none was found, the answer the window turns into its missing-runtime
// dialog.
#include "platform/own_process.win32.h"

#include <windows.h>

#include "WebView2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The build folder: this test runs from its tests folder.
std::filesystem::path build_folder() {
  return talvor::platform::own_program_path().parent_path().parent_path();
}

// An export of `module` as the function type it has; through void (*)(),
// which converts to every function type without a warning.
template <class Function>
Function* lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

TEST(WebView2Loader, OpensFromBesideTheProgramsAndFindsNoRuntimeUnderWine) {
  const std::filesystem::path loader_path = build_folder() / L"WebView2Loader.dll";
  HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(loader, nullptr) << "error " << ::GetLastError();

  const auto version = lookup<decltype(GetAvailableCoreWebView2BrowserVersionString)>(
      loader, "GetAvailableCoreWebView2BrowserVersionString");
  const auto create = lookup<decltype(CreateCoreWebView2EnvironmentWithOptions)>(
      loader, "CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(create, nullptr);

  LPWSTR found = nullptr;
  EXPECT_EQ(version(nullptr, &found), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(found, nullptr);
  if (found != nullptr) ::CoTaskMemFree(found);
  ::FreeLibrary(loader);
}

}  // namespace
