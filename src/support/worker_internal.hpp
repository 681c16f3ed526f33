// Internals of the worker pool that tests reach: how it starts a thread.
#pragma once

#include <functional>
#include <thread>

#include "support/worker.hpp"

namespace quor_skill::detail {

// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

struct WorkerPoolAccess {
  // Replaces how `pool` starts its threads (a test makes it fail).
  static void set_thread_starter(WorkerPool& pool, ThreadStarter starter);
  // Threads the pool has started and not yet joined.
  static std::size_t thread_count(const WorkerPool& pool);
};

}  // namespace quor_skill::detail
