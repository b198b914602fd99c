/*
 * Runs a callable on a new pthread with a chosen stack size and blocks until it ends, reporting
 * through a shared ThreadJob whether it threw.
 */
#include "shell/context_thread.h"

#include <pthread.h>

namespace talvor::shell {

namespace {

struct ThreadJob {
  const std::function<void()>* job;
  bool failed = false;
};

void* thread_main(void* arg) {
  auto* work = static_cast<ThreadJob*>(arg);
  try {
    (*work->job)();
  } catch (...) {
    // An exception must not leave the thread's entry function, so it is reduced to this flag.
    work->failed = true;
  }
  return nullptr;
}

}  // namespace

std::expected<void, ThreadRunError> run_on_thread_with_stack(std::size_t stack_size,
                                                             const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ThreadRunError::cannot_create);
  ThreadJob work{&job};
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &work) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return std::unexpected(ThreadRunError::cannot_create);
  // `work` lives on this stack, so the join must come before returning; it also makes `failed`
  // readable without a lock.
  pthread_join(thread, nullptr);
  if (work.failed) return std::unexpected(ThreadRunError::job_failed);
  return {};
}

}  // namespace talvor::shell
