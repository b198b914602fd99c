// usage: talvor_bench_install_driver DATA_DIR ARCHIVE SHA256 VERSION
#include "install/archive.h"

#include <cstdio>

// Passes the four arguments in order to install_archive; exits 0 on success, 1 with the error on
// stderr, 2 on a wrong argument count.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR ARCHIVE SHA256 VERSION\n", argv[0]);
    return 2;
  }
  auto result = talvor::install::install_archive(argv[1], argv[2], argv[3], argv[4]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
