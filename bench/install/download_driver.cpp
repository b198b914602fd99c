// usage: talvor_bench_download_driver DATA_DIR URL
// Downloads URL into DATA_DIR/tmp/Talvor-bench.zip as the update does, then
// prints how many progress callbacks came and how far memory grew meanwhile.
#include "platform/allocator.h"
#include "http/client.h"
#include "install/archive.h"
#include "runtime/runtime.h"

#include <sys/resource.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <limits>

namespace {

// The second field of statm is the resident set in pages, so it is scaled by the page size in KiB:
// 500 pages of 4096 bytes give 500 * 4 = 2000. If the file cannot be read, the result is 0.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher runs.
  talvor::app::tune_allocator();
  using namespace talvor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR URL\n", argv[0]);
    return 2;
  }
  // Both are obtained before the baseline reading, so memory taken while getting them does not
  // count as growth.
  auto& client = http::shared_http_client();
  auto& runtime = runtime::Runtime::global();
  const long before = resident_kib();

  std::size_t callbacks = 0;
  install::DownloadProgress last;
  // The coroutine does not start until co_spawn below. Its callback writes to locals of main,
  // which stay alive because main blocks in get().
  auto task = install::download_archive(
      argv[1], argv[2], "Talvor-bench.zip", install::kDiskReserve,
      [&](const install::DownloadProgress& p) {
        ++callbacks;
        last = p;
      },
      client, runtime.blocking());
  auto result = asio::co_spawn(runtime.workers(), std::move(task), asio::use_future).get();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  // On Linux ru_maxrss is in KiB, like resident_kib(), and is the peak over the whole life of the
  // process.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // A total that is not known is printed as 0.
  std::printf("          progress callbacks: %zu (last: %llu of %llu bytes)\n", callbacks,
              static_cast<unsigned long long>(last.downloaded),
              static_cast<unsigned long long>(last.total.value_or(0)));
  std::printf("          resident before the download: %ld KiB, peak: %ld KiB, growth: %ld KiB\n",
              before, usage.ru_maxrss, usage.ru_maxrss - before);
  return 0;
}
