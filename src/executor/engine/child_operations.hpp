// Awaiting work the executor does not control: every model turn and tool call
// runs as a child task raced against the caller's cancellation token and the
// run's remaining budget, and the tool runtime's cleanup runs under a bound
// of its own.
//
// A late child is asked to cancel, given one pass of the event loop, and then
// detached: a runtime that ignores its cancellation cannot hold a run past its
// budget by more than that one pass. A detached child keeps a shared pointer
// to the runtime whose coroutine it runs, so it may outlive the run, its
// stream and the executor; its late outcome is dropped without a trace.
// Detached children keep `io_context::run()` from returning until they end,
// because a spawned coroutine holds work on its context; destroying the
// io_context destroys their frames.
//
//   auto ownership = std::make_shared<ModelCallOwnership>();
//   auto turn = model->complete(messages, model_id, budget, tools, ownership);
//   auto pending = await_operation(std::move(turn), budget, token, ownership, model);
//   ModelReplyData reply = co_await std::move(pending);
//
// Cancellation: cancelling the awaiting coroutine (any asio cancellation type)
// cancels the child and the token waiter and ends the call with
// `asio::system_error(operation_aborted)`; the awaiting coroutine stays marked
// cancelled, so its own handlers recognise the cancellation with
// `is_cancellation`. An `operation_aborted` that a child ends with while the
// awaiting coroutine is not cancelled is that child's ordinary failure (a
// closed socket inside a runtime), never a cancellation of the run.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "executor/engine/signals.hpp"
#include "executor/engine/timekeeping.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/task.hpp"

namespace quor_skill::executor::engine {

namespace detail {

inline constexpr const char* NOT_AWAITABLE = "the operation is not awaitable";
inline constexpr const char* TOKEN_WAIT_NOT_AWAITABLE = "the cancellation token's wait() is not awaitable";

// Runs `operation` while holding `keep_alive` (the runtime whose frame it is).
template <class T>
asio::awaitable<T> owned_operation(std::shared_ptr<const void> keep_alive, asio::awaitable<T> operation) {
  (void)keep_alive;
  co_return co_await std::move(operation);
}

// The race of a started child against a started token waiter (or null) and
// `timeout` seconds. Returns when the child has finished, leaving its outcome
// to the caller; otherwise revokes `ownership`, cancels the child and the
// waiter, grants one event-loop pass, detaches what still runs and throws
// RunCancelled(true) (the waiter finished first) or OperationDeadline (the
// budget ran out). Throws `operation_aborted` when the awaiting coroutine is
// cancelled.
asio::awaitable<void> race_child(std::shared_ptr<TaskBase> child, std::shared_ptr<TaskBase> waiter, double timeout,
                                 std::shared_ptr<contracts::ModelCallOwnership> ownership);

}  // namespace detail

// Awaits one child operation, in this order:
//   1. a set token: destroys `operation` unrun, throws RunCancelled(false);
//   2. `timeout <= 0`: destroys it unrun, throws OperationDeadline;
//   3. an empty awaitable: throws TypeError, the operation's own error;
//   4. obtains the token's `wait()` (an error there, or an empty awaitable,
//      which throws TypeError, starts nothing), spawns the child and the
//      token waiter, and races them (`race_child`).
// The child's value or exception comes back unchanged when it finishes first,
// also when the token fired or the budget ran out in the same pass.
// `ownership` is the model turn's marker (null for a tool call); `keep_alive`
// is held by the child for its whole life.
template <class T>
asio::awaitable<T> await_operation(asio::awaitable<T> operation, double timeout,
                                   std::shared_ptr<contracts::CancellationTokenProtocol> token,
                                   std::shared_ptr<contracts::ModelCallOwnership> ownership,
                                   std::shared_ptr<const void> keep_alive) {
  if (token && token->is_set()) throw RunCancelled(false);
  if (timeout <= 0) throw OperationDeadline();
  if (!operation.valid()) throw TypeError(detail::NOT_AWAITABLE);
  std::optional<asio::awaitable<bool>> waiting;
  if (token) {
    waiting.emplace(token->wait());
    if (!waiting->valid()) throw TypeError(detail::TOKEN_WAIT_NOT_AWAITABLE);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto body = detail::owned_operation<T>(std::move(keep_alive), std::move(operation));
  auto child = spawn_task(executor, std::move(body));
  std::shared_ptr<TaskBase> waiter;
  if (waiting) waiter = spawn_task(executor, std::move(*waiting));
  auto race = detail::race_child(child, std::move(waiter), timeout, std::move(ownership));
  co_await std::move(race);
  if constexpr (std::is_void_v<T>) {
    child->result();
  } else {
    co_return std::move(child->result());
  }
}

// Asks the tool runtime to release what it holds for the run and waits at
// most `cleanup_seconds` (no upper bound; 1e300 waits for as long as it
// takes). Never changes a run's outcome:
//   - a cleanup that fails, fails when called, or is not awaitable is logged
//     once at error level, "Cleanup failed for Quor Skill run <id>", with the
//     exception, and `cleanup` returns;
//   - a cleanup still running at the bound is cancelled, given one pass and
//     detached; nothing is logged, and a later failure leaves no trace.
// Throws `operation_aborted` only when the awaiting coroutine is cancelled;
// the cleanup is then cancelled and, if it keeps running, detached.
asio::awaitable<void> cleanup(std::shared_ptr<contracts::ToolRuntimeProtocol> tools, std::string request_id,
                              double cleanup_seconds, contracts::RunOwner run_owner);

}  // namespace quor_skill::executor::engine
