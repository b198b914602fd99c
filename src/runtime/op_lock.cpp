#include "runtime/op_lock.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace talvor::runtime {

asio::awaitable<OpLock::Guard> OpLock::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // The handler is move-only; std::function needs a copyable target.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, std::move(*shared));
        };
        std::unique_lock lock(mutex_);
        if (!held_) {
          held_ = true;
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void OpLock::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the oldest waiter; it is never free in
    // between, so a newcomer cannot overtake the queue.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace talvor::runtime
