#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace talvor::shell {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

enum class ThreadRunError {
  cannot_create,  // the thread could not be created with the requested stack
  job_failed,     // the job ended by an exception
};

// Runs `job` on a new thread with a stack of `stack_size` bytes and waits for
// it to end.
std::expected<void, ThreadRunError> run_on_thread_with_stack(std::size_t stack_size,
                                                             const std::function<void()>& job);

}  // namespace talvor::shell
