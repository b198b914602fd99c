#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace talvor::runtime {

// Wakes one suspended coroutine from any thread. notify() resumes the
// coroutine waiting in wait() through that coroutine's own executor, never on
// the notifying thread; with nobody waiting, the notice is kept and the next
// wait() returns at once. Notices do not count: several before a wait() wake
// it once.
//
// The usual shape is a condition guarded by the owner's mutex, checked before
// each wait, with notify() called after every change to it:
//   for (;;) {
//     { std::lock_guard lock(mu); if (ready()) break; }
//     co_await wakeup.wait();
//   }
// A notice that lands between the check and the wait is kept, so none is
// lost; a stale one only costs one more check.
//
// A wait ends with asio::error::operation_aborted (thrown, as from any
// awaited Asio operation) when its coroutine is cancelled, or when the Wakeup
// is destroyed while the coroutine waits.
class Wakeup {
 public:
  Wakeup() : state_(std::make_shared<State>()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { abort_wait(*state_, 0); }

  void notify() {
    std::unique_lock lock(state_->mu);
    if (!state_->resume) {
      state_->noticed = true;
      return;
    }
    auto resume = std::exchange(state_->resume, nullptr);
    lock.unlock();
    resume({});
  }

  // At most one coroutine waits at a time; a second one is a logic error.
  asio::awaitable<void> wait() {
    {
      std::lock_guard lock(state_->mu);
      if (std::exchange(state_->noticed, false)) co_return;
    }
    // Suspend holds a plain pointer: GCC 12 destroys a temporary in a
    // co_await expression twice, which an owning member would not survive.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        Suspend{&state_}, asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    bool noticed = false;
    // Numbers each suspension, so that a cancellation arriving late finds
    // the wait it was meant for or nothing.
    std::uint64_t waits = 0;
    std::function<void(std::error_code)> resume;
  };

  // `wait_number` 0 aborts whichever wait is suspended.
  static void abort_wait(State& state, std::uint64_t wait_number) {
    std::unique_lock lock(state.mu);
    if (!state.resume || (wait_number != 0 && state.waits != wait_number)) return;
    auto resume = std::exchange(state.resume, nullptr);
    lock.unlock();
    resume(asio::error::operation_aborted);
  }

  struct Suspend {
    const std::shared_ptr<State>* owner;

    template <class Handler>
    void operator()(Handler handler) const {
      const std::shared_ptr<State>& state = *owner;
      auto executor = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
      auto slot = asio::get_associated_cancellation_slot(handler);
      // The handler is move-only; std::function needs a copyable target.
      auto held = std::make_shared<Handler>(std::move(handler));
      auto resume = [held, executor](std::error_code error) {
        asio::post(executor, [held, error]() mutable { std::move (*held)(error); });
      };
      std::unique_lock lock(state->mu);
      if (std::exchange(state->noticed, false)) {
        lock.unlock();
        resume({});
        return;
      }
      if (state->resume) throw std::logic_error("two coroutines wait on one wakeup");
      state->resume = std::move(resume);
      const std::uint64_t number = ++state->waits;
      if (slot.is_connected()) {
        // The slot may outlive this wait and the Wakeup itself: it holds
        // nothing but a weak reference and the wait's number.
        slot.assign([weak = std::weak_ptr<State>(state), number](asio::cancellation_type) {
          if (auto alive = weak.lock()) abort_wait(*alive, number);
        });
      }
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace talvor::runtime
