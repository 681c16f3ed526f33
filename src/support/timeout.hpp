// support/timeout.hpp
//
// A time limit around one awaitable, with the meaning of an asyncio timeout
// scope: when the limit runs out the body is cancelled at its current await,
// the scope waits until the body has ended (so its cleanup has run), and the
// expiry leaves as `TimeoutError`, never as `operation_aborted`, which callers
// read as cancellation of the whole caller.
//
//   auto turn = run_turn(request);
//   auto bounded = with_timeout(30.0, std::move(turn));
//   Reply reply = co_await std::move(bounded);  // TimeoutError after 30 s
//
// - The body runs as a task (support/task.hpp) under one steady_timer; it is
//   not raced with asio's `||`, so a body that fails at once ends the scope at
//   once with its own error.
// - `seconds` absent: no limit. Zero, negative or NaN: the body takes its
//   first step and is cancelled at its first suspension (as an expired
//   deadline is). A huge limit saturates to "never".
// - A body that ends otherwise after its expiry cancellation (with a value or
//   with another error) ends the scope that way.
// - Cancelling the awaiting coroutine reaches the body; the scope waits for
//   the body to end and then fails with asio::system_error `operation_aborted`,
//   the awaiting coroutine still marked cancelled. Once the limit has run out,
//   a body ended by cancellation gives `TimeoutError` even if the awaiting
//   coroutine is cancelled meanwhile.
//
// Threads: the body runs on the awaiting coroutine's executor, on that
// event loop's thread.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "quor_skill/support/task.hpp"

namespace quor_skill {

namespace detail {
// Waits for `task` under the limit; returns once it has ended with its own
// outcome, or throws TimeoutError or `operation_aborted` (see with_timeout).
asio::awaitable<void> await_within(std::shared_ptr<TaskBase> task, std::optional<double> seconds);
}  // namespace detail

// Awaits `body` for at most `seconds` and returns its value; throws what the
// body threw, `TimeoutError` on expiry, `operation_aborted` when the awaiting
// coroutine is cancelled, and TypeError for an empty `body`.
template <class T>
asio::awaitable<T> with_timeout(std::optional<double> seconds, asio::awaitable<T> body) {
  auto executor = co_await asio::this_coro::executor;
  auto task = spawn_task(executor, std::move(body));
  auto bounded = detail::await_within(task, seconds);
  try {
    co_await std::move(bounded);
  } catch (...) {
    // A coroutine already marked cancelled throws before the wait begins;
    // the body must not run on unattended.
    if (!task->done()) task->cancel();
    throw;
  }
  if constexpr (std::is_void_v<T>) {
    task->result();
  } else {
    co_return std::move(task->result());
  }
}

}  // namespace quor_skill
