// quor_skill/support/worker.hpp
//
// The one bridge from coroutines to blocking work: runs a function on a
// worker thread of a bounded pool and completes on the awaiting coroutine's
// executor. The function receives a std::stop_token that cancellation of the
// awaiting coroutine requests; it should check it between its steps.
//
//   asio::awaitable<Doc> load(Locator loc) {
//     co_return co_await run_in_thread_cancellable(
//         [loc](std::stop_token stop) { return load_sync(loc, &stop); });
//   }
//
// `run_in_thread_cancellable`: on cancellation it requests the stop, waits for
// the worker to return (its cleanup done), drops the worker's outcome and ends
// with exactly one `asio::system_error(asio::error::operation_aborted)`,
// however often it was cancelled meanwhile. Without cancellation it returns
// the function's value or rethrows its exception unchanged. A coroutine that
// is already cancelled when it calls it gets the cancellation at once and no
// worker is started.
//
// `run_in_thread_detached`: the same, except that on cancellation it requests
// the stop and completes at once; the worker's late outcome is dropped.
//
// With GCC 12, give a function object that owns state a name before the
// co_await (`auto work = [...]; co_await run_in_thread_cancellable(std::move(work));`):
// that compiler destroys temporaries of a co_await expression twice.
//
// The workers belong to a `WorkerPool` service of the executor's execution
// context: destroying the io_context requests a stop of every running
// function and joins the threads before the context goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quor_skill/support/move_only_function.hpp"

namespace quor_skill {

// A bounded pool of worker threads owned by an asio execution context.
// Threads start on demand, up to `max_threads`; jobs beyond that wait in a
// queue. On shutdown every running job's stop is requested, queued jobs are
// dropped unrun, and the threads are joined.
class WorkerPool : public asio::execution_context::service {
 public:
  using key_type = WorkerPool;
  static inline asio::execution_context::id id;

  // One unit of work: the function to run and the stop source it observes.
  struct Job {
    MoveOnlyFunction<void(std::stop_token)> run;
    std::shared_ptr<std::stop_source> stop;
  };

  explicit WorkerPool(asio::execution_context& context);
  ~WorkerPool() override;

  // At most this many threads run at once (default: hardware threads, at least 4).
  void set_max_threads(std::size_t count);
  std::size_t max_threads() const;

  // Queues `job`. Throws asio::system_error(operation_aborted) after shutdown.
  void submit(Job job);

 private:
  void shutdown() override;
  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::shared_ptr<std::stop_source>> running_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

namespace detail {

template <typename R>
using WorkerValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// State of one call, touched on the awaiting executor's thread only (apart
// from the stop source, which is thread-safe, and `outcome`, which the worker
// writes before it posts the completion).
template <typename Handler, typename Value>
struct WorkerCall : std::enable_shared_from_this<WorkerCall<Handler, Value>> {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

  WorkerCall(Handler h, const asio::any_io_executor& io, bool detached)
      : handler(std::move(h)),
        executor(asio::get_associated_executor(handler, io)),
        work(executor),
        detached(detached),
        stop(std::make_shared<std::stop_source>()) {}

  void complete(std::exception_ptr error, std::optional<Value> value) {
    if (done) return;
    done = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    auto h = std::move(handler);
    work.reset();
    std::move(h)(std::move(error), std::move(value));
  }

  void on_worker_finished() {
    if (cancelled) {
      complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
               std::nullopt);
    } else if (outcome_error) {
      complete(outcome_error, std::nullopt);
    } else {
      complete(nullptr, std::move(outcome_value));
    }
  }

  void on_cancel() {
    if (done || cancelled) return;
    cancelled = true;
    stop->request_stop();
    if (detached) {
      // Complete outside the cancellation handler that is running now.
      asio::post(executor, [self = this->shared_from_this()] {
        self->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                       std::nullopt);
      });
    }
  }

  Handler handler;
  Executor executor;
  asio::executor_work_guard<Executor> work;
  bool detached;
  bool cancelled = false;
  bool done = false;
  std::shared_ptr<std::stop_source> stop;
  std::exception_ptr outcome_error;
  std::optional<Value> outcome_value;
};

template <typename Value, typename Fn, typename Token>
auto async_run_in_thread(asio::any_io_executor io, Fn fn, bool detached, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Value>)>(
      [](auto handler, asio::any_io_executor io, Fn fn, bool detached) {
        using Call = WorkerCall<std::decay_t<decltype(handler)>, Value>;
        auto call = std::make_shared<Call>(std::move(handler), io, detached);

        auto slot = asio::get_associated_cancellation_slot(call->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
            if (auto c = weak.lock()) c->on_cancel();
          });
        }

        WorkerPool::Job job;
        job.stop = call->stop;
        job.run = [call, fn = std::move(fn)](std::stop_token stop) mutable {
          {
            // The function and its captures are gone before the caller resumes.
            Fn work = std::move(fn);
            try {
              if constexpr (std::is_void_v<std::invoke_result_t<Fn&, std::stop_token>>) {
                work(stop);
                call->outcome_value.emplace();
              } else {
                call->outcome_value.emplace(work(stop));
              }
            } catch (...) {
              call->outcome_error = std::current_exception();
            }
          }
          auto ex = call->executor;
          asio::post(ex, [call = std::move(call)] { call->on_worker_finished(); });
        };
        try {
          asio::use_service<WorkerPool>(asio::query(io, asio::execution::context)).submit(std::move(job));
        } catch (...) {
          asio::post(call->executor, [call, error = std::current_exception()] {
            call->complete(error, std::nullopt);
          });
        }
      },
      token, std::move(io), std::move(fn), detached);
}

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> run_in_thread(Fn fn, bool detached) {
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  using Value = WorkerValue<R>;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  auto io = co_await asio::this_coro::executor;
  // Name the operation before awaiting it: GCC 12 destroys by-value
  // temporaries of a co_await expression twice.
  auto operation = async_run_in_thread<Value>(std::move(io), std::move(fn), detached, asio::use_awaitable);
  std::optional<Value> value = co_await std::move(operation);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs `fn(std::stop_token)` on a worker thread; see the header comment.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> run_in_thread_cancellable(Fn fn) {
  return detail::run_in_thread(std::move(fn), false);
}

// Like run_in_thread_cancellable, but completes at once on cancellation.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> run_in_thread_detached(Fn fn) {
  return detail::run_in_thread(std::move(fn), true);
}

}  // namespace quor_skill
