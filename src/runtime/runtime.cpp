#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

namespace talvor::runtime {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : workers_(worker_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

Runtime& Runtime::global() {
  // Leaked on purpose: joining the pools at exit would wait for an update
  // that the closed window has abandoned.
  static Runtime* const instance = [] {
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(cores, std::max<std::size_t>(4, cores));
  }();
  return *instance;
}

}  // namespace talvor::runtime
