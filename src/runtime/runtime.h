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

namespace detail {
template <class R, class F>
asio::awaitable<R> call_job(F job) {
  co_return job();
}
}  // namespace detail

// Runs `job` on the blocking pool `pool` (without it, the global runtime's)
// and resumes the caller when it has ended, without holding a worker thread
// meanwhile. An exception that escapes the job is rethrown in the caller.
//
// Name the job before awaiting: GCC 12 destroys a lambda written inline in a
// co_await expression twice, freeing what it captured a second time.
//   auto job = [path] { ... };
//   auto result = co_await run_blocking(std::move(job));
template <class F>
auto run_blocking(asio::any_io_executor pool, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The job travels as a coroutine parameter, not as a lambda capture: GCC 12
  // destroys a lambda temporary inside a co_await expression twice, which
  // frees whatever the job captured (a path, a string) a second time.
  co_return co_await asio::co_spawn(pool, detail::call_job<R>(std::move(job)), asio::use_awaitable);
}

template <class F>
auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await run_blocking(Runtime::global().blocking(), std::move(job));
}

}  // namespace talvor::runtime
