#include "executor/engine/child_operations.hpp"

#include <exception>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "executor/engine/engine_log.hpp"
#include "support/cancellation.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* CLEANUP_NOT_AWAITABLE = "the cleanup is not awaitable";

bool is_cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// Revokes `ownership` and requests the cancellation of what still runs of a
// race. Returns whether anything still runs: the caller then grants it one
// event-loop pass and lets go of it (a task whose last handle is dropped
// keeps running and drops its outcome).
//
// The caller may itself be cancelled, and asio throws at every await of a
// cancelled coroutine, so the pass is taken with `throw_if_cancelled(false)`;
// the caller stays marked cancelled, so its own handlers still recognise the
// cancellation afterwards.
bool cancel_pending(const std::shared_ptr<TaskBase>& child, const std::shared_ptr<TaskBase>& waiter,
                    const std::shared_ptr<contracts::ModelCallOwnership>& ownership) {
  if (ownership) ownership->revoke();
  bool pending = false;
  for (const std::shared_ptr<TaskBase>* task : {&child, &waiter}) {
    if (*task && !(*task)->done()) {
      (*task)->cancel();
      pending = true;
    }
  }
  return pending;
}

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace

namespace detail {

asio::awaitable<void> race_child(std::shared_ptr<TaskBase> child, std::shared_ptr<TaskBase> waiter, double timeout,
                                 std::shared_ptr<contracts::ModelCallOwnership> ownership) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::vector<std::shared_ptr<TaskBase>> racing{child};
  if (waiter) racing.push_back(waiter);
  bool interrupted = false;
  try {
    auto first = wait_first(std::move(racing), timeout);
    co_await std::move(first);
  } catch (const std::exception& error) {
    if (!is_cancellation(error, state.cancelled())) throw;
    interrupted = true;
  }
  // Decided in this order; the first that applies wins.
  enum class Verdict { ABORTED, CHILD_DONE, TOKEN_FIRED, DEADLINE };
  Verdict verdict = Verdict::DEADLINE;
  if (interrupted || is_cancelled(state)) {
    verdict = Verdict::ABORTED;
  } else if (child->done()) {
    verdict = Verdict::CHILD_DONE;  // the outcome wins over the token and the budget
  } else if (waiter && waiter->done()) {
    verdict = Verdict::TOKEN_FIRED;
  }
  // A finished child is left alone; a token waiter that ignores its
  // cancellation is detached like a late child.
  if (verdict == Verdict::CHILD_DONE) {
    child = nullptr;
    ownership = nullptr;
  }
  if (cancel_pending(child, waiter, ownership)) {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto pass = yield_once();
    co_await std::move(pass);
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  switch (verdict) {
    case Verdict::ABORTED:
      throw_aborted();
    case Verdict::CHILD_DONE:
      co_return;
    case Verdict::TOKEN_FIRED:
      throw RunCancelled(true);
    case Verdict::DEADLINE:
      break;
  }
  throw OperationDeadline();
}

}  // namespace detail

asio::awaitable<void> cleanup(std::shared_ptr<contracts::ToolRuntimeProtocol> tools, std::string request_id,
                              double cleanup_seconds, contracts::RunOwner run_owner) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::shared_ptr<Task<void>> task;
  try {
    asio::awaitable<void> operation = tools->cleanup(request_id, run_owner);
    if (!operation.valid()) throw TypeError(CLEANUP_NOT_AWAITABLE);
    auto body = detail::owned_operation<void>(tools, std::move(operation));
    task = spawn_task(executor, std::move(body));
  } catch (const std::exception& error) {
    // A cleanup that cannot even be started is logged like one that failed.
    if (is_cancellation(error, state.cancelled())) throw;
    failure = std::current_exception();
  } catch (...) {
    // Whatever else a tool runtime throws (an int), which is never the
    // awaiting coroutine's cancellation.
    failure = std::current_exception();
  }
  if (task) {
    bool interrupted = false;
    try {
      std::vector<std::shared_ptr<TaskBase>> waiting{task};
      auto first = wait_first(std::move(waiting), cleanup_seconds);
      co_await std::move(first);
    } catch (const std::exception& error) {
      if (!is_cancellation(error, state.cancelled())) throw;
      interrupted = true;
    }
    interrupted = interrupted || is_cancelled(state);
    if (interrupted || !task->done()) {
      if (cancel_pending(task, nullptr, nullptr)) {
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        auto pass = yield_once();
        co_await std::move(pass);
        co_await asio::this_coro::throw_if_cancelled(throwing);
      }
      if (interrupted) throw_aborted();
      co_return;  // late: nothing is logged
    }
    try {
      task->result();
    } catch (...) {
      // Anything the cleanup ended with, also a non-std::exception and its
      // own operation_aborted: the awaiting coroutine is not cancelled (that
      // was settled above), so it is an ordinary failure.
      failure = std::current_exception();
    }
  }
  if (failure) {
    log_with_exception(engine_logger(), spdlog::level::err, failure, CLEANUP_FAILED_RECORD, request_id);
  }
}

}  // namespace quor_skill::executor::engine
