#include "support/temp_dir.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace talvor::test {

// A name no other folder has: this process's id and a count, the next count
// where a folder of that name is already there.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int tries = 0; tries < 1000; ++tries) {
    const std::filesystem::path candidate =
        base / (L"talvor-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

}  // namespace talvor::test
