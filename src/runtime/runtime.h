#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace talvor::runtime {

// The launcher's asynchronous runtime: a pool of worker threads on which the
// commands run as coroutines, and a separate pool for blocking jobs (hashing,
// unpacking, file writes) so that those never occupy a worker.
class Runtime {
 public:
  Runtime(std::size_t worker_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, built on first use. It is never destroyed: when
  // the process exits, whatever still runs on it is simply abandoned.
  static Runtime& global();

  asio::any_io_executor workers() { return workers_.get_executor(); }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Runs `job` on the blocking pool of the global runtime and resumes the caller
// when it has ended, without holding a worker thread meanwhile. An exception
// that escapes the job is rethrown in the caller.
template <class F>
auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      Runtime::global().blocking(),
      [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); },
      asio::use_awaitable);
}

}  // namespace talvor::runtime
