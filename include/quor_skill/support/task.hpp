// quor_skill/support/task.hpp
//
// Tasks on asio: a coroutine started on an executor that can be polled,
// cancelled, awaited by several parties and raced against other tasks, the
// way the library's run loop and workspace race a child operation against a
// cancellation token and a time budget.
//
//   auto child = spawn_task(ex, model_turn());       // starts on the next loop turn
//   auto watcher = spawn_task(ex, token->wait());
//   std::vector<std::shared_ptr<TaskBase>> racers{child, watcher};
//   auto race = wait_first(racers, budget_seconds);
//   auto ended = co_await std::move(race);           // the tasks ended by then
//   watcher->cancel();
//   co_await child->wait();                          // shielded: cancels only the wait
//   return child->result();                          // the value, or rethrows
//
// Rules a caller can rely on:
// - The body never starts inline. It takes its first step on the loop turn
//   after `spawn_task` returns (when called on the loop's thread), and a task
//   cancelled before that turn never enters its body and ends cancelled.
// - A task is `done()` from the moment its body ends, in the body's own
//   frame: a child that ends as soon as its cancellation arrives is found done
//   after one `yield_once()`.
// - Done callbacks are always posted to the task's executor after the task
//   ended; they never run inside `cancel()` or inside the task's last step.
// - A task whose last handle is dropped keeps running and drops its outcome
//   when it ends. Pending tasks keep `io_context::run` alive; destroying the
//   io_context destroys their frames without resuming them.
//
// A handle that outlives its io_context (or other execution context): once
// the context has shut down, the task lets go of everything of it (its
// executor and its done callbacks, which never run), and the handle may
// still be queried, cancelled and destroyed. `cancel()` then does nothing
// and returns false, `add_done_callback` drops the callback, `executor()` is
// empty, and a task that had not ended never does (`wait()` on it ends only
// by the waiter's own cancellation). Its value or failure stays readable.
//
// What every coroutine meets in asio 1.22: after a caught cancellation the
// coroutine stays marked cancelled, and every later `co_await` throws
// `operation_aborted` until it calls
// `co_await asio::this_coro::reset_cancellation_state()`. C++ cannot
// `co_await` inside a handler: capture the `exception_ptr`, leave the
// handler, then await.
//
// Threads: a task belongs to its executor. Every member and every function
// here must be called there: on the loop's thread, or on an io_context run
// by several threads, on the strand the task was spawned on. Nothing takes a
// lock, except that creating and destroying a task registers it with its
// execution context (see above).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill {

class TaskBase;
template <class T>
class Task;

namespace detail {
struct TaskAccess;
struct TaskRegistry;
inline constexpr const char* EMPTY_TASK_BODY = "A task needs an awaitable with a body to run.";
// Woken directly (not through a posted callback) when a task ends; what
// wait_first parks on.
struct TaskWaker {
  virtual void wake() noexcept = 0;

 protected:
  ~TaskWaker() = default;
};
void start_task(std::shared_ptr<TaskBase> task, asio::awaitable<void> body);
template <class T>
asio::awaitable<void> run_task_body(Task<T>* task, asio::awaitable<T> body);
}  // namespace detail

// The part of a task that does not depend on its value type, so that tasks
// of different types can be waited on together.
class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  // Called with the task once it has ended; see add_done_callback().
  using DoneCallback = std::function<void(const std::shared_ptr<TaskBase>&)>;

  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;
  virtual ~TaskBase();

  // Whether the body was entered. A task cancelled before its first step
  // never is.
  bool started() const noexcept { return started_; }

  // Whether the task has ended: with a value, with an exception or by
  // cancellation.
  bool done() const noexcept { return done_; }

  // Whether the task ended by cancellation: it was cancelled before its first
  // step, or its body ended with `operation_aborted` after `cancel()`.
  bool cancelled() const noexcept { return cancelled_; }

  // Requests terminal cancellation. A running body sees it at its pending
  // await (or, when nothing is pending, at its next one); a task that has not
  // taken its first step never will. Returns false, and does nothing, once
  // the task is done or its execution context has gone. Runs nothing of the
  // task inline.
  bool cancel();

  // The executor the task runs on; empty once its execution context has
  // shut down.
  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Registers `fn`, which is posted to the task's executor once the task has
  // ended (at once when it already has), with callbacks in registration
  // order. An exception escaping `fn` leaves the event loop's `run()`, as
  // from any handler. Once the execution context has shut down, `fn` is
  // dropped unrun.
  void add_done_callback(DoneCallback fn);

  // Completes when the task ends, at once and without suspending when it
  // already has. Cancelling the awaiting coroutine ends only the wait (with
  // `operation_aborted`); the task goes on. The returned awaitable holds the
  // task.
  asio::awaitable<void> wait();

 protected:
  explicit TaskBase(asio::any_io_executor executor);

  // Throws std::logic_error unless done; rethrows the failure or the
  // cancellation (`asio::system_error` `operation_aborted`) the task ended
  // with; returns for a value.
  void rethrow_outcome() const;

  // Keeps the failure the body ended with (`aborted`: it is
  // `operation_aborted`) until finish().
  void store_failure(std::exception_ptr error, bool aborted) noexcept {
    error_ = std::move(error);
    aborted_ = aborted;
  }

 private:
  friend struct detail::TaskAccess;

  static asio::awaitable<void> wait_for(std::shared_ptr<TaskBase> task);

  // Marks the task done with its stored outcome, wakes the waiters and posts
  // the callbacks.
  void finish() noexcept;

  // The execution context is shutting down: let go of everything of it.
  void release_context() noexcept;

  asio::any_io_executor executor_;
  // The live tasks of the executor's context, this one linked among them
  // (see task.cpp); touched under the registry's lock.
  std::shared_ptr<detail::TaskRegistry> registry_;
  TaskBase* prev_ = nullptr;
  TaskBase* next_ = nullptr;
  asio::cancellation_signal signal_;
  AsyncEvent ended_;
  std::exception_ptr error_;
  std::vector<DoneCallback> callbacks_;
  std::vector<detail::TaskWaker*> wakers_;
  bool aborted_ = false;
  bool cancel_requested_ = false;
  bool started_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool context_gone_ = false;  // shut down, or this task's frame destroyed unresumed
};

// A task whose body produces a `T` (`void` for none). Held by shared_ptr;
// made only by spawn_task().
template <class T>
class Task final : public TaskBase {
  struct Private {};

 public:
  Task(Private, asio::any_io_executor executor) : TaskBase(std::move(executor)) {}

  // The value the body returned. Rethrows the exception the body ended with,
  // throws `asio::system_error` `operation_aborted` for a cancelled task and
  // std::logic_error for one that is not done. The value stays in the task;
  // move from the reference to take it.
  std::add_lvalue_reference_t<T> result() {
    rethrow_outcome();
    if constexpr (!std::is_void_v<T>) return *value_;
  }

 private:
  template <class U>
  friend std::shared_ptr<Task<U>> spawn_task(const asio::any_io_executor& executor, asio::awaitable<U> body);
  friend asio::awaitable<void> detail::run_task_body<T>(Task<T>*, asio::awaitable<T>);

  struct Nothing {};
  std::optional<std::conditional_t<std::is_void_v<T>, Nothing, T>> value_;
};

// Starts `body` as a task on `executor`, bound to a cancellation signal of
// its own, and returns the task. The body is entered on a later loop turn
// (see above). Nothing of the body runs here, so this does not throw except
// for allocation failure; an empty `body` ends the task with TypeError.
template <class T>
std::shared_ptr<Task<T>> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto task = std::make_shared<Task<T>>(typename Task<T>::Private{}, executor);
  detail::start_task(task, detail::run_task_body<T>(task.get(), std::move(body)));
  return task;
}

// Waits until at least one of `tasks` has ended or `seconds` have passed
// (forever when absent), and returns every task found ended when the waiter
// wakes, in the order given; an empty result means the time ran out. Cancels
// nothing. A task that has already ended, and a timeout of zero or less (or
// NaN), wake the waiter after exactly one pass of the event loop. A huge
// timeout saturates to "never". Cancelling the awaiting coroutine ends the
// wait with `operation_aborted` and leaves the tasks running. Throws
// std::invalid_argument when `tasks` is empty.
asio::awaitable<std::vector<std::shared_ptr<TaskBase>>> wait_first(std::vector<std::shared_ptr<TaskBase>> tasks,
                                                                   std::optional<double> seconds);

// Waits until every one of `tasks` has ended, whatever its outcome.
// Cancelling the awaiting coroutine ends only the wait.
asio::awaitable<void> wait_all_settled(std::vector<std::shared_ptr<TaskBase>> tasks);

// Returns control to the event loop for exactly one pass (a `post` onto the
// awaiting coroutine's executor). A task spawned before it takes its first
// step before the yielding coroutine resumes.
asio::awaitable<void> yield_once();

template <class T>
asio::awaitable<void> detail::run_task_body(Task<T>* task, asio::awaitable<T> body) {
  // The task outlives this frame: its runner holds it. The outcome is stored
  // here rather than rethrown to the runner, which saves one unwinding.
  try {
    // An empty awaitable (default-made or moved from) has no frame to run.
    if (!body.valid()) throw TypeError(detail::EMPTY_TASK_BODY);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      task->value_.emplace();
    } else {
      T value = co_await std::move(body);
      task->value_.emplace(std::move(value));
    }
  } catch (const std::system_error& error) {
    task->store_failure(std::current_exception(), error.code() == asio::error::operation_aborted);
  } catch (...) {
    // Any outcome, cancellation included, belongs to the task's result.
    task->store_failure(std::current_exception(), false);
  }
}

}  // namespace quor_skill
