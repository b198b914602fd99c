#include "runtime/wakeup.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace talvor::runtime {
namespace {

// How one wait ended: nothing yet, woken, or the error it ended with.
struct Outcome {
  bool done = false;
  std::error_code error;
};

// Starts a coroutine that waits once on `wakeup`, recording the outcome.
// `slot` lets a test cancel it.
void spawn_wait(asio::io_context& io, Wakeup& wakeup, Outcome& outcome,
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      io,
      [&wakeup, &outcome]() -> asio::awaitable<void> {
        try {
          co_await wakeup.wait();
        } catch (const std::system_error& e) {
          outcome.error = e.code();
        }
        outcome.done = true;
      },
      asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
}

TEST(Wakeup, ANoticeBeforeTheWaitIsKeptAndNoticesDoNotCount) {
  asio::io_context io;
  Wakeup wakeup;
  wakeup.notify();
  wakeup.notify();

  Outcome first;
  spawn_wait(io, wakeup, first);
  io.poll();
  EXPECT_TRUE(first.done);
  EXPECT_FALSE(first.error);

  // Two notices woke one wait; the next one waits for a fresh notice.
  Outcome second;
  spawn_wait(io, wakeup, second);
  io.restart();
  io.poll();
  EXPECT_FALSE(second.done);
  wakeup.notify();
  io.restart();
  io.poll();
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(second.error);
}

// The waiter runs on its own executor's thread; notify() only schedules it
// there, so the notifying thread never runs the coroutine.
TEST(Wakeup, AWaiterIsResumedOnItsOwnExecutorWhenAnotherThreadNotifies) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  Wakeup wakeup;

  std::promise<void> waiting;
  auto resumed = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::thread::id> {
        // The notice comes while the coroutine is surely suspended: the test
        // notifies only after the coroutine has handed the executor back.
        auto suspended = wakeup.wait();
        asio::post(io, [&waiting] { waiting.set_value(); });
        co_await std::move(suspended);
        co_return std::this_thread::get_id();
      },
      asio::use_future);
  waiting.get_future().wait();
  std::thread notifier([&wakeup] { wakeup.notify(); });
  notifier.join();

  EXPECT_EQ(resumed.get(), runner.get_id());
  work.reset();
  runner.join();
}

TEST(Wakeup, CancellingTheWaiterEndsItsWaitAndKeepsLaterNotices) {
  asio::io_context io;
  Wakeup wakeup;
  asio::cancellation_signal cancel;
  Outcome cancelled;
  spawn_wait(io, wakeup, cancelled, cancel.slot());
  io.poll();
  ASSERT_FALSE(cancelled.done);

  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.error, asio::error::operation_aborted);

  // The cancelled wait took no notice with it, and a late cancellation of
  // the old wait does not reach the next one.
  wakeup.notify();
  cancel.emit(asio::cancellation_type::terminal);
  Outcome next;
  spawn_wait(io, wakeup, next);
  io.restart();
  io.poll();
  EXPECT_TRUE(next.done);
  EXPECT_FALSE(next.error);
}

TEST(Wakeup, DestroyingTheWakeupEndsASuspendedWait) {
  asio::io_context io;
  auto wakeup = std::make_unique<Wakeup>();
  asio::cancellation_signal cancel;
  Outcome outcome;
  spawn_wait(io, *wakeup, outcome, cancel.slot());
  io.poll();
  ASSERT_FALSE(outcome.done);

  wakeup.reset();
  io.restart();
  io.poll();
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, asio::error::operation_aborted);
  // The slot still holds the finished wait's handler; emitting finds the
  // Wakeup gone and does nothing.
  cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace
}  // namespace talvor::runtime
