/*
 * Creates the directory with mkdtemp, which replaces the X's in place with a unique suffix.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace talvor::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvor-test-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

}  // namespace talvor::test
