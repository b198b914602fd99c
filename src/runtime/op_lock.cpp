#include "runtime/op_lock.h"

#include <algorithm>

namespace talvor::runtime {

asio::awaitable<OpLock::Guard> OpLock::acquire() {
  Wakeup turn;
  {
    std::lock_guard lock(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(&turn);
  }
  try {
    co_await turn.wait();
  } catch (...) {
    // Given up while queued. If the permit was already on its way here it
    // must not be lost: it goes on to the next in line.
    std::unique_lock lock(mutex_);
    const auto queued = std::find(waiters_.begin(), waiters_.end(), &turn);
    if (queued != waiters_.end()) {
      waiters_.erase(queued);
    } else {
      pass_on(lock);
    }
    throw;
  }
  co_return Guard(this);
}

void OpLock::release() {
  std::unique_lock lock(mutex_);
  pass_on(lock);
}

void OpLock::pass_on(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The permit passes straight to the oldest waiter; it is never free in
  // between, so a newcomer cannot overtake the queue. The waiter is woken
  // under the lock: once off the queue nothing else keeps its wakeup alive.
  Wakeup* next = waiters_.front();
  waiters_.pop_front();
  next->notify();
  lock.unlock();
}

}  // namespace talvor::runtime
