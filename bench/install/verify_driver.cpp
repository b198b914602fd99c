// usage: talvor_bench_verify_driver ARCHIVE SHA256
#include "install/archive.h"

#include <cstdio>

// Runs only the digest check on an existing archive; exits 0 when it passes, 1 with the error on
// stderr, 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE SHA256\n", argv[0]);
    return 2;
  }
  auto result = talvor::install::verify_archive_digest(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
