// The context thread on Windows (the POSIX one is in application_test.cpp).
#include "shell/context_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

namespace talvor::shell {
namespace {

TEST(ContextThread, RunsTheJobOnItsOwnThreadWithTheRequestedStack) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  std::thread::id ran_on;
  const auto result = run_on_thread_with_stack(CONTEXT_THREAD_STACK_SIZE, [&] {
    ran_on = std::this_thread::get_id();
    ::GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Both limits start at zero, so a job that never ran would fail here, although its default
  // thread id passes the check above.
  EXPECT_GE(high - low, CONTEXT_THREAD_STACK_SIZE);
}

TEST(ContextThread, ReportsAThreadThatCannotBeCreatedAndAJobThatThrows) {
  bool ran = false;
  // 2^62 bytes is 4 EiB, more address space than a process can have, so creating the thread has to
  // fail.
  const auto huge = run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ThreadRunError::cannot_create);
  EXPECT_FALSE(ran);
  // An exception leaving a thread's entry function would end the process; the runner must catch it
  // inside the thread.
  const auto thrown = run_on_thread_with_stack(
      CONTEXT_THREAD_STACK_SIZE, [] { throw std::runtime_error("context build exploded"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), ThreadRunError::job_failed);
}

}  // namespace
}  // namespace talvor::shell
