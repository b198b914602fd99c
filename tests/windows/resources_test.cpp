// Reads this executable's own resources back, as Explorer and the loader see
// them: the test executable carries the launcher's resource script.

#include "build_info.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// When the executable carries no version block the size is 0: the expectation fails, yet an empty
// vector still comes back, so callers must check before they query it.
std::vector<unsigned char> own_version_info() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_GT(length, 0u);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  std::vector<unsigned char> info(size);
  EXPECT_TRUE(size > 0 && ::GetFileVersionInfoW(path, 0, size, info.data()));
  return info;
}

std::wstring string_value(std::vector<unsigned char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  // The eight hex digits are language and code page: 0000 is neutral, and 04b0 is 1200, UTF-16.
  // They must match the block in the resource script, or each lookup gives "?".
  const std::wstring query = L"\\StringFileInfo\\000004b0\\" + name;
  if (!::VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) return L"?";
  // The length counts characters with the closing null, which is left out. The check for 0 above
  // keeps this from wrapping around.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

// The view points into the loaded executable, so nothing is freed and it stays valid while the
// process runs. A missing resource gives an empty view.
std::string_view resource_bytes(LPCSTR type, int id) {
  HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found)};
}

TEST(WindowsResources, VersionInformationNamesTheLauncherAndItsVersion) {
  auto info = own_version_info();
  ASSERT_FALSE(info.empty());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query sets the pointer into info itself, so info must outlive it.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::string version(talvor::build_info::launcher_version);
  // Widening one char at a time holds only for ASCII, which is enough for digits and dots.
  const std::wstring wide_version(version.begin(), version.end());
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
  // Each half packs two 16-bit numbers: 1.2.3 gives 0x00010002 here and 0x00030000 in the lower
  // half, whose last part stays 0.
  EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  EXPECT_EQ(string_value(info, L"CompanyName"), L"kestrelworks");
  EXPECT_EQ(string_value(info, L"FileDescription"), L"Talvor Launcher");
  EXPECT_EQ(string_value(info, L"ProductName"), L"Talvor Launcher");
  EXPECT_EQ(string_value(info, L"FileVersion"), wide_version);
  EXPECT_EQ(string_value(info, L"ProductVersion"), wide_version);
}

TEST(WindowsResources, IconGroupHoldsFourSizesWithTheLargestAsPng) {
  const auto group = resource_bytes(RT_GROUP_ICON, 32512);
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries.
  ASSERT_GE(group.size(), 6u);
  // Reads a little-endian 16-bit number. Each char goes through unsigned char first, or a byte of
  // 0x80 and above would be sign-extended and spoil the upper bits.
  const auto word = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(group[at + 1])) << 8;
  };
  EXPECT_EQ(word(2), 1u);
  ASSERT_EQ(word(4), 4u);
  ASSERT_EQ(group.size(), 6u + 4 * 14);
  std::vector<unsigned> widths;
  for (std::size_t i = 0; i < 4; ++i) {
    // Entries start at 6, 20, 34 and 48. The width is an entry's first byte and the image id its
    // last two, at offset 12.
    const std::size_t entry = 6 + i * 14;
    // One byte cannot hold 256, so the format writes 0 for it. That same 0 marks the image that
    // must be a PNG.
    const unsigned width = static_cast<unsigned char>(group[entry]);
    widths.push_back(width == 0 ? 256 : width);
    // Each image is there under the id the group names.
    const auto image = resource_bytes(RT_ICON, static_cast<int>(word(entry + 12)));
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.starts_with("\x89PNG"), width == 0) << widths.back();
  }
  EXPECT_EQ(widths, (std::vector<unsigned>{16, 32, 128, 256}));
}

TEST(WindowsResources, ManifestNamesCommonControlsSixUtf8AndLongPathsOnly) {
  const auto manifest = resource_bytes(RT_MANIFEST, 1);
  ASSERT_FALSE(manifest.empty());
  // The manifest is searched as plain text, so attribute order and spacing have to match exactly.
  for (const char* part :
       {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"",
        ">UTF-8</activeCodePage>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(part), std::string_view::npos) << part;
  }
  // No execution level, no DPI setting, nothing else the loader acts on.
  for (const char* absent : {"trustInfo", "requestedExecutionLevel", "dpiAware", "dpiAwareness",
                             "supportedOS", "gdiScaling", "heapType"}) {
    EXPECT_EQ(manifest.find(absent), std::string_view::npos) << absent;
  }
  // The loader honoured it: narrow calls in this process speak UTF-8.
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
}

}  // namespace
