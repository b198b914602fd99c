/*
 * Checks a lock that suspends waiting coroutines instead of blocking their thread, and a helper
 * that runs a job for a coroutine and hands back its result or exception. Coroutines take the
 * permit with acquire() and give it back when the returned guard is destroyed. The tests on a
 * Runtime follow their coroutines through the futures from co_spawn, which also carry exceptions
 * to the test thread. The cancellation test drives an io_context by hand, so the order of its
 * steps is fixed.
 */
#include "runtime/op_lock.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace talvor::runtime {
namespace {

// One worker thread: if waiting for the lock blocked the thread, nothing else
// could run on it and these tests would hang.
TEST(OpLock, WaitersAreServedInArrivalOrderWithoutBlockingTheWorker) {
  Runtime rt(1, 1);
  OpLock lock;
  std::mutex mu;
  std::vector<int> order;

  std::promise<void> holder_ready, release_holder;
  auto release = release_holder.get_future().share();
  auto holder = asio::co_spawn(
      rt.workers(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.acquire();
        holder_ready.set_value();
        // Keep the permit until the test lets go, yielding the thread.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // A zero timeout only asks whether the release has come. A plain wait here would hold the
        // single worker, so no waiter could start and the test would hang at queued_future.wait().
        while (release.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  holder_ready.get_future().wait();

  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    std::promise<void> queued;
    auto queued_future = queued.get_future();
    waiters.push_back(asio::co_spawn(
        rt.workers(),
        [&, i, queued = std::move(queued)]() mutable -> asio::awaitable<void> {
          // Signalling before the co_await is early enough: the single worker stays with this
          // coroutine until it suspends, so the next waiter cannot start before this one is in the
          // queue.
          auto acquiring = lock.acquire();
          queued.set_value();
          auto guard = co_await std::move(acquiring);
          std::lock_guard g(mu);
          order.push_back(i);
        },
        asio::use_future));
    // Starting the next waiter only after this one has run fixes the arrival order as 0, 1, 2.
    queued_future.wait();
  }

  // A task that takes no lock still runs on the single worker meanwhile.
  auto free_task = asio::co_spawn(
      rt.workers(), []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
  EXPECT_EQ(free_task.get(), 7);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(order.empty());
  }

  // The holder sees this at its next timer tick and returns; its guard goes with the coroutine,
  // which frees the permit for waiter 0.
  release_holder.set_value();
  holder.get();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(OpLock, PermitReturnsWhenTheHolderFails) {
  Runtime rt(2, 1);
  OpLock lock;
  auto failing = asio::co_spawn(
      rt.workers(),
      [&]() -> asio::awaitable<void> {
        // The guard is a local, so the exception destroys it while unwinding, and that must give
        // the permit back.
        auto guard = co_await lock.acquire();
        throw std::runtime_error("boom");
      },
      asio::use_future);
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto next = asio::co_spawn(
      rt.workers(),
      [&]() -> asio::awaitable<bool> {
        // A permit lost by the failed holder would leave this waiting, so the fault would show as
        // a hang in next.get() and not as a failed check.
        auto guard = co_await lock.acquire();
        co_return guard.owns();
      },
      asio::use_future);
  EXPECT_TRUE(next.get());
}

// A waiter that gives up leaves the queue; whoever is behind it still gets
// the permit, whether the waiter gave up before or after it was handed over.
TEST(OpLock, AWaiterCancelledInTheQueuePassesThePermitOn) {
  for (const bool cancel_after_release : {false, true}) {
    SCOPED_TRACE(cancel_after_release ? "cancelled after the release" : "cancelled before");
    asio::io_context io;
    OpLock lock;
    std::optional<OpLock::Guard> holder;
    std::vector<std::string> events;
    asio::cancellation_signal cancel;
    // The coroutines reach the captures through this closure, so it must stay alive while they
    // run. The name is taken by value to give each coroutine its own copy.
    const auto waiter = [&](std::string name) -> asio::awaitable<void> {
      try {
        auto guard = co_await lock.acquire();
        events.push_back(name + " got the lock");
      } catch (const std::system_error&) {
        events.push_back(name + " gave up");
      }
    };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { holder = co_await lock.acquire(); }, asio::detached);
    asio::co_spawn(io, waiter("first"),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, waiter("second"), asio::detached);
    // Runs the three coroutines in spawn order until none can go on: the holder has the permit,
    // then "first" and "second" queue behind it.
    io.poll();
    ASSERT_TRUE(holder && holder->owns());
    ASSERT_TRUE(events.empty());

    if (cancel_after_release) {
      holder.reset();  // the permit is on its way to "first"
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      holder.reset();
    }
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing
    // until it is restarted.
    io.restart();
    io.poll();
    if (cancel_after_release) {
      // Already woken: the cancellation came too late to matter.
      EXPECT_EQ(events, (std::vector<std::string>{"first got the lock", "second got the lock"}));
    } else {
      EXPECT_EQ(events, (std::vector<std::string>{"first gave up", "second got the lock"}));
    }
  }
}

TEST(RunBlocking, ReturnsTheJobResultAndRethrowsItsFailure) {
  auto result = asio::co_spawn(
      Runtime::global().workers(),
      []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 41 + 1; }); },
      asio::use_future);
  EXPECT_EQ(result.get(), 42);
  auto failed = asio::co_spawn(
      Runtime::global().workers(),
      []() -> asio::awaitable<void> {
        // The spelled-out return type keeps this a job with an int result; a lambda that only
        // throws would otherwise return void.
        co_await run_blocking([]() -> int { throw std::runtime_error("job failed"); });
      },
      asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

}  // namespace
}  // namespace talvor::runtime
