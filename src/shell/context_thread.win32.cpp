/*
 * Runs a job on a new thread while the caller blocks, sharing one record on the caller's stack
 * that carries the job in and its failure flag out.
 */
#include "shell/context_thread.h"

#include <windows.h>

namespace talvor::shell {

namespace {

struct ThreadJob {
  const std::function<void()>* job;
  bool failed = false;
};

DWORD WINAPI thread_main(void* arg) {
  auto* work = static_cast<ThreadJob*>(arg);
  try {
    (*work->job)();
  } catch (...) {
    // Only the fact of failure crosses threads; the exception's type and text are dropped.
    work->failed = true;
  }
  return 0;
}

}  // namespace

std::expected<void, ThreadRunError> run_on_thread_with_stack(std::size_t stack_size,
                                                             const std::function<void()>& job) {
  ThreadJob work{&job};
  // The size is what the thread reserves for its stack, not what it commits
  // at once.
  HANDLE thread = ::CreateThread(nullptr, stack_size, thread_main, &work,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return std::unexpected(ThreadRunError::cannot_create);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  // Read after the wait, so the plain bool needs no lock.
  if (work.failed) return std::unexpected(ThreadRunError::job_failed);
  return {};
}

}  // namespace talvor::shell
