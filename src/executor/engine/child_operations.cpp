#include "executor/engine/child_operations.hpp"

#include <exception>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "executor/engine/engine_log.hpp"
#include "quor_skill/support/cancellation.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* CLEANUP_NOT_AWAITABLE = "the cleanup is not awaitable";

bool is_cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// The one event-loop pass granted to cancelled work. It must not throw when
// the awaiting coroutine is itself cancelled (asio throws at every await of a
// cancelled coroutine), and it keeps that coroutine marked cancelled, so the
// callers' handlers still recognise the cancellation.
asio::awaitable<void> granted_pass() {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto pass = yield_once();
  co_await std::move(pass);
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

// Cancels what still runs of a race, grants one pass and lets go of it: a
// task whose last handle is dropped keeps running and drops its outcome.
asio::awaitable<void> cancel_and_release(std::shared_ptr<TaskBase> child, std::shared_ptr<TaskBase> waiter,
                                         const std::shared_ptr<contracts::ModelCallOwnership>& ownership) {
  if (ownership) ownership->revoke();
  bool pending = false;
  if (child && !child->done()) {
    child->cancel();
    pending = true;
  }
  if (waiter && !waiter->done()) {
    waiter->cancel();
    pending = true;
  }
  if (pending) {
    auto pass = granted_pass();
    co_await std::move(pass);
  }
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
  if (interrupted || is_cancelled(state)) {
    auto release = cancel_and_release(std::move(child), std::move(waiter), ownership);
    co_await std::move(release);
    throw_aborted();
  }
  if (child->done()) {
    // The operation's outcome wins over the token and the budget. A waiter
    // that ignores its cancellation is detached like a late child.
    auto release = cancel_and_release(nullptr, std::move(waiter), nullptr);
    co_await std::move(release);
    co_return;
  }
  const bool token_fired = waiter && waiter->done();
  auto release = cancel_and_release(std::move(child), std::move(waiter), ownership);
  co_await std::move(release);
  if (token_fired) throw RunCancelled(true);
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
    if (is_cancellation(error, state.cancelled())) throw;
    failure = std::current_exception();
  }
  if (!failure) {
    bool interrupted = false;
    try {
      std::vector<std::shared_ptr<TaskBase>> waiting{task};
      auto first = wait_first(std::move(waiting), cleanup_seconds);
      co_await std::move(first);
    } catch (const std::exception& error) {
      if (!is_cancellation(error, state.cancelled())) throw;
      interrupted = true;
    }
    if (interrupted || is_cancelled(state)) {
      auto release = cancel_and_release(std::move(task), nullptr, nullptr);
      co_await std::move(release);
      throw_aborted();
    }
    if (!task->done()) {
      auto release = cancel_and_release(std::move(task), nullptr, nullptr);
      co_await std::move(release);
      co_return;
    }
    try {
      task->result();
    } catch (const std::exception&) {
      // The cleanup's own operation_aborted lands here too: the awaiting
      // coroutine is not cancelled, so it is an ordinary failure.
      failure = std::current_exception();
    }
  }
  if (failure) {
    log_with_exception(engine_logger(), spdlog::level::err, failure, CLEANUP_FAILED_RECORD, request_id);
  }
}

}  // namespace quor_skill::executor::engine
