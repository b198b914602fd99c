// Streams a URL into a file the way the archive download does: body pieces
// from the shared client, each written by a job on the blocking pool.
// Prints bytes, seconds and the growth of peak resident memory during the
// transfer.

#include "platform/allocator.h"
#include "http/client.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// VmRSS or VmHWM from /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

asio::awaitable<std::string> stream(talvor::http::Client& client, std::string url, int fd,
                                    std::uint64_t& bytes) {
  talvor::http::Request request;
  request.url = url;
  auto response = co_await client.send(request);
  if (!response) co_return response.error().text();
  if (auto status = response->error_for_status(); !status) co_return status.error().text();
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return piece.error().text();
    if (!*piece) co_return std::string();
    std::string data = std::move(**piece);
    bytes += data.size();
    const int error = co_await talvor::runtime::run_blocking([fd, &data]() -> int {
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += static_cast<std::size_t>(n);
      }
      return 0;
    });
    if (error != 0) co_return std::string("write failed: ") + std::strerror(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher runs.
  talvor::app::tune_allocator();
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s URL OUTPUT_FILE [PIECE_SIZE [BUFFERED_LIMIT]]\n", argv[0]);
    return 2;
  }
  // The product's settings unless the two body-buffer sizes are given.
  talvor::http::ClientConfig config;
  if (argc > 3) config.piece_size = std::stoul(argv[3]);
  if (argc > 4) config.buffered_body_limit = std::stoul(argv[4]);
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // Build the client and the pools first: only the transfer itself counts.
  talvor::http::Client client(config);
  auto& runtime = talvor::runtime::Runtime::global();
  const long rss_before = status_kib("VmRSS:");

  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  auto done =
      asio::co_spawn(runtime.workers(), stream(client, argv[1], fd, bytes), asio::use_future);
  const std::string error = done.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long peak = status_kib("VmHWM:");
  std::printf("bytes=%llu seconds=%.3f rss_before_kib=%ld peak_kib=%ld growth_kib=%ld\n",
              static_cast<unsigned long long>(bytes), seconds, rss_before, peak, peak - rss_before);
  return 0;
}
