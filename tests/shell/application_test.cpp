/*
 * Checks that a job can run on a new thread with a chosen stack size, with failures reported as
 * error values, and that the application keeps one value per type.
 */
#include "shell/application.h"
#include "shell/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace talvor::shell {
namespace {

TEST(ContextThread, RunsTheJobOnItsOwnThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  const auto result = run_on_thread_with_stack(CONTEXT_THREAD_STACK_SIZE, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // ASSERT_EQ returns from the lambda alone, so a failure here leaves stack at 0 and the size
    // check below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(CONTEXT_THREAD_STACK_SIZE, 8388608u);
}

TEST(ContextThread, ReportsAThreadThatCannotBeCreated) {
  bool ran = false;
  // No machine maps a stack this large.
  const auto result = run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ThreadRunError::cannot_create);
  EXPECT_FALSE(ran);
}

// An exception that escaped a std::thread or pthread function would end the process, so it has to
// come back as job_failed.
TEST(ContextThread, ReportsAJobThatEndsAbnormally) {
  const auto result = run_on_thread_with_stack(
      CONTEXT_THREAD_STACK_SIZE, [] { throw std::runtime_error("context build exploded"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ThreadRunError::job_failed);
}

struct Counter {
  int value = 0;
};

TEST(ManagedState, HoldsOneValuePerType) {
  Application app;
  // The reference must stay valid when a value of another type is added, as the last check shows.
  Counter& counter = app.manage<Counter>();
  counter.value = 3;
  EXPECT_EQ(app.manage<int>(7), 7);
  EXPECT_EQ(counter.value, 3);
}

TEST(ManagedStateDeathTest, ASecondRegistrationOfATypeStopsTheProcess) {
  // This style runs the test afresh in a new process instead of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Application app;
        app.manage<Counter>();
        app.manage<Counter>();
      },
      "already managed by the application");
}

}  // namespace
}  // namespace talvor::shell
