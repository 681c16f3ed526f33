// support/worker.hpp
//
// The one bridge from coroutines to blocking work: runs a function on a
// worker thread of a bounded pool and completes on the caller's executor.
// The function receives a std::stop_token that cancellation requests; it
// should check it between its steps.
//
//   asio::awaitable<Doc> load(Locator loc) {
//     auto work = [loc](std::stop_token stop) { return load_sync(loc, &stop); };
//     co_return co_await run_in_thread_cancellable(std::move(work));
//   }
//
//   // The initiating function takes any completion token:
//   auto op = async_run_in_thread(ex, std::move(work), asio::deferred);
//   auto [error, doc] = co_await std::move(op)(asio::as_tuple(asio::use_awaitable));
//
// Completion. `async_run_in_thread(executor, fn, token)` completes with
// `void(std::exception_ptr)` when `fn` returns void, `void(std::exception_ptr,
// R)` when it returns a default-constructible R (a default R beside an
// error), and `void(std::exception_ptr, std::optional<R>)` otherwise. The
// error is the function's own exception, unchanged, or
// asio::system_error(operation_aborted) after a cancellation. The worker
// posts its completion to the io_context's own queue; from the loop thread it
// is then dispatched to the handler's associated executor (a strand
// included), so no pool thread ever enqueues into a strand while the context
// shuts down.
//
// Per-operation cancellation. Honoured: `cancellation_type::terminal` (an
// emission including it). On cancellation the function's stop is requested.
// A job that has not started yet is taken out of the queue: its function
// never runs, its captures are released, and the operation completes at once
// with operation_aborted. A running job is waited for by
// `async_run_in_thread` (it completes with operation_aborted after the
// function has returned and its captures are gone; the function's value or
// exception is dropped), while `async_run_in_thread_detached` completes at
// once and lets the function finish on its own. Either way the operation
// completes exactly once, however often it is cancelled. A cancelled running
// job may have done any part of its work.
//
// Strands. One call's state is touched from its handler's executor only: the
// cancellation signal of a call must be emitted from the strand (or the one
// thread) that runs the handler, as for any asio operation. On a
// multi-threaded io_context, give the handler a strand.
//
// Lifetime. A detached or late function outlives its caller: it must own
// (by value or std::shared_ptr) everything it touches, never refer into the
// caller's frame. The workers belong to a `WorkerPool` service of the
// executor's execution context: destroying the io_context requests the stop
// of every running function, drops queued jobs unrun and joins the threads
// before the context goes away. A function that ignores its stop token holds
// that destruction up for as long as it runs: nothing bounds it silently.
//
// `run_in_thread_cancellable(fn)` and `run_in_thread_detached(fn)` are the
// awaitable forms on the current coroutine's executor: they return R (or
// nothing) and rethrow the error. A coroutine that is already cancelled when
// it calls one gets the cancellation at once and no job is queued.
//
// With GCC 12, name a function object before the co_await (as above): that
// compiler destroys temporaries of a co_await expression twice.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/move_only_function.hpp"

namespace quor_skill {

namespace detail {
struct WorkerPoolAccess;
}

// A bounded pool of worker threads owned by an asio execution context.
// Threads start on demand, up to `max_threads`; jobs beyond that wait in a
// queue. On shutdown every running job's stop is requested, queued jobs are
// dropped unrun, and the threads are joined.
class WorkerPool : public asio::execution_context::service {
 public:
  using key_type = WorkerPool;
  static inline asio::execution_context::id id;

  // One unit of work: the function to run and the stop source it observes
  // (which also names the job for `withdraw`).
  struct Job {
    MoveOnlyFunction<void(std::stop_token)> run;
    std::shared_ptr<std::stop_source> stop;
  };

  explicit WorkerPool(asio::execution_context& context);
  ~WorkerPool() override;

  // At most this many threads run at once (default: hardware threads, at least 4).
  void set_max_threads(std::size_t count);
  std::size_t max_threads() const;

  // Queues `job`. Throws asio::system_error(operation_aborted) after
  // shutdown, and std::system_error when a needed thread cannot be started;
  // nothing is queued when it throws.
  void submit(Job job);

  // Takes the job named by `stop` back out of the queue if it has not
  // started; returns whether it had not. The withdrawn job is destroyed
  // here, on the caller's thread, without running.
  bool withdraw(const std::shared_ptr<std::stop_source>& stop);

 private:
  friend struct detail::WorkerPoolAccess;
  struct State;

  void shutdown() override;

  std::unique_ptr<State> state_;
};

namespace detail {

template <typename R>
inline constexpr bool WORKER_RESULT_BY_VALUE = std::is_void_v<R> || std::is_default_constructible_v<R>;

template <typename R>
struct WorkerSignature {
  using type = std::conditional_t<WORKER_RESULT_BY_VALUE<R>, void(std::exception_ptr, R),
                                  void(std::exception_ptr, std::optional<R>)>;
};
template <>
struct WorkerSignature<void> {
  using type = void(std::exception_ptr);
};

template <typename Fn>
using WorkerResult = std::invoke_result_t<Fn&, std::stop_token>;

// State of one call. `done`, `cancelled` and the handler are touched on the
// handler's executor only; `outcome_*` are written by the worker before it
// posts the completion, which orders them before the loop thread reads them.
template <typename Handler, typename R>
struct WorkerCall : std::enable_shared_from_this<WorkerCall<Handler, R>> {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;

  WorkerCall(Handler h, const asio::any_io_executor& io, WorkerPool& pool, bool detached)
      : handler(std::move(h)),
        executor(asio::get_associated_executor(handler, io)),
        work(executor),
        pool(pool),
        detached(detached),
        stop(std::make_shared<std::stop_source>()) {}

  void complete(std::exception_ptr error, std::optional<Value> value) {
    if (done) return;
    done = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    auto h = std::move(handler);
    work.reset();
    if constexpr (std::is_void_v<R>) {
      std::move(h)(std::move(error));
    } else if constexpr (WORKER_RESULT_BY_VALUE<R>) {
      std::move(h)(std::move(error), value ? std::move(*value) : R{});
    } else {
      std::move(h)(std::move(error), std::move(value));
    }
  }

  void complete_cancelled() {
    complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
  }

  // On the handler's executor, once the worker is done with the job.
  void on_worker_finished() {
    if (cancelled) {
      complete_cancelled();
    } else if (outcome_error) {
      complete(outcome_error, std::nullopt);
    } else {
      complete(nullptr, std::move(outcome_value));
    }
  }

  // Posts the completion outside whatever handler is running now.
  void post_cancelled() {
    asio::post(executor, [self = this->shared_from_this()] { self->complete_cancelled(); });
  }

  void on_cancel() {
    if (done || cancelled) return;
    cancelled = true;
    stop->request_stop();
    if (pool.withdraw(stop) || detached) post_cancelled();
  }

  Handler handler;
  Executor executor;
  asio::executor_work_guard<Executor> work;
  WorkerPool& pool;
  bool detached;
  bool cancelled = false;
  bool done = false;
  std::shared_ptr<std::stop_source> stop;
  std::exception_ptr outcome_error;
  std::optional<Value> outcome_value;
};

// Sends a finished call back: through the io_context's own queue, then to the
// handler's executor from the loop thread. The worker gives up its reference
// here, so the call is never destroyed on a worker thread.
template <typename Call>
void post_worker_completion(asio::io_context* io, std::shared_ptr<Call> call) {
  if (io == nullptr) {
    auto ex = call->executor;
    asio::post(ex, [call = std::move(call)] { call->on_worker_finished(); });
    return;
  }
  asio::post(io->get_executor(), [call = std::move(call)]() mutable {
    auto ex = call->executor;
    asio::dispatch(ex, [call = std::move(call)] { call->on_worker_finished(); });
  });
}

// The io_context behind `ex` when it is one or a strand over one; null for
// other executors, whose completions are posted to the handler's executor.
inline asio::io_context* io_context_of(const asio::any_io_executor& ex) noexcept {
  if (auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

struct RunInThreadInitiation {
  template <typename Handler, typename Fn>
  void operator()(Handler&& handler, asio::any_io_executor io, Fn fn, bool detached) const {
    using R = WorkerResult<Fn>;
    using Call = WorkerCall<std::decay_t<Handler>, R>;
    WorkerPool* pool = &asio::use_service<WorkerPool>(asio::query(io, asio::execution::context));
    auto call = std::make_shared<Call>(std::forward<Handler>(handler), io, *pool, detached);

    auto slot = asio::get_associated_cancellation_slot(call->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        if (auto c = weak.lock()) c->on_cancel();
      });
    }

    WorkerPool::Job job;
    job.stop = call->stop;
    job.run = [call, fn = std::move(fn), io_context = io_context_of(io)](std::stop_token stop) mutable {
      {
        // The function and its captures are gone before the caller resumes.
        Fn work = std::move(fn);
        // A stop requested before the start means the caller is cancelled
        // and is waiting for this job: it must not run.
        if (!stop.stop_requested()) {
          try {
            if constexpr (std::is_void_v<R>) {
              work(stop);
              call->outcome_value.emplace(true);
            } else {
              call->outcome_value.emplace(work(stop));
            }
          } catch (...) {
            call->outcome_error = std::current_exception();
          }
        }
      }
      post_worker_completion(io_context, std::move(call));
    };
    try {
      pool->submit(std::move(job));
    } catch (...) {
      auto ex = call->executor;
      asio::post(ex, [call, error = std::current_exception()] { call->complete(error, std::nullopt); });
    }
  }
};

template <typename Fn>
asio::awaitable<WorkerResult<Fn>> run_in_thread(Fn fn, bool detached) {
  using R = WorkerResult<Fn>;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  auto io = co_await asio::this_coro::executor;
  // Named before the await: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, typename WorkerSignature<R>::type>(
      RunInThreadInitiation{}, asio::use_awaitable, std::move(io), std::move(fn), detached);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(operation);
  } else if constexpr (WORKER_RESULT_BY_VALUE<R>) {
    co_return co_await std::move(operation);
  } else {
    std::optional<R> value = co_await std::move(operation);
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs `fn(std::stop_token)` on a worker thread of `executor`'s context and
// completes through `token`; on cancellation it waits for a running
// function. See the header comment for the completion signature.
template <typename Executor, typename Fn,
          typename Token = asio::default_completion_token_t<Executor>>
  requires std::is_invocable_v<Fn&, std::stop_token>
auto async_run_in_thread(const Executor& executor, Fn fn, Token&& token = asio::default_completion_token_t<Executor>()) {
  using R = detail::WorkerResult<Fn>;
  return asio::async_initiate<Token, typename detail::WorkerSignature<R>::type>(
      detail::RunInThreadInitiation{}, token, asio::any_io_executor(executor), std::move(fn), false);
}

// Like async_run_in_thread, but completes at once on cancellation, leaving a
// running function to finish on its own.
template <typename Executor, typename Fn,
          typename Token = asio::default_completion_token_t<Executor>>
  requires std::is_invocable_v<Fn&, std::stop_token>
auto async_run_in_thread_detached(const Executor& executor, Fn fn,
                                  Token&& token = asio::default_completion_token_t<Executor>()) {
  using R = detail::WorkerResult<Fn>;
  return asio::async_initiate<Token, typename detail::WorkerSignature<R>::type>(
      detail::RunInThreadInitiation{}, token, asio::any_io_executor(executor), std::move(fn), true);
}

// Runs `fn(std::stop_token)` on a worker thread; see the header comment.
template <typename Fn>
asio::awaitable<detail::WorkerResult<Fn>> run_in_thread_cancellable(Fn fn) {
  return detail::run_in_thread(std::move(fn), false);
}

// Like run_in_thread_cancellable, but completes at once on cancellation.
template <typename Fn>
asio::awaitable<detail::WorkerResult<Fn>> run_in_thread_detached(Fn fn) {
  return detail::run_in_thread(std::move(fn), true);
}

}  // namespace quor_skill
