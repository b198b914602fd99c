#pragma once

#include "runtime/wakeup.h"

#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace talvor::runtime {

// An asynchronous lock with one permit. Waiting suspends the coroutine and
// never blocks a thread; waiters get the permit in the order they asked for
// it. The permit comes back when the Guard goes away, on every exit path.
class OpLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(OpLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    void reset() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    OpLock* lock_ = nullptr;
  };

  OpLock() = default;
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;

  asio::awaitable<Guard> acquire();

  // Runs when a holder of this lock must also wait for another launcher
  // process working on the same data directory. Set before the first
  // command starts; the command-line mode tells its terminal.
  void set_other_process_notice(std::function<void()> notice) { notice_ = std::move(notice); }
  const std::function<void()>& other_process_notice() const { return notice_; }

 private:
  void release();
  // Hands the permit to the oldest waiter, or frees it; `lock` holds mutex_.
  void pass_on(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Wakeup*> waiters_;
  std::function<void()> notice_;
};

}  // namespace talvor::runtime
