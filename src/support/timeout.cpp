#include "support/timeout.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill::detail {

namespace {

// asyncio's timeout scope raises TimeoutError without a message.
constexpr const char* TIMED_OUT = "";

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> await_within(std::shared_ptr<TaskBase> task, std::optional<double> seconds) {
  bool expired = false;
  bool cancelled = false;

  if (seconds && !(*seconds > 0.0)) {
    // An expired deadline: the body gets its first step, then the scope
    // cancels it at its first suspension.
    co_await yield_once();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) {
      cancelled = true;
    } else if (!task->done()) {
      expired = true;
    }
    if (!task->done()) task->cancel();
  } else {
    struct Limit {
      explicit Limit(const asio::any_io_executor& executor) : timer(executor) {}
      asio::steady_timer timer;
      bool ended = false;
    };
    auto limit = std::make_shared<Limit>(co_await asio::this_coro::executor);
    limit->timer.expires_at(seconds ? steady_deadline_after(*seconds) : asio::steady_timer::time_point::max());
    task->add_done_callback([limit](const std::shared_ptr<TaskBase>&) {
      limit->ended = true;
      limit->timer.cancel();
    });
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await limit->timer.async_wait(token);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) {
      cancelled = true;
    } else if (!limit->ended && !task->done()) {
      expired = true;
    }
    if (!task->done() && (cancelled || expired)) task->cancel();
  }

  if (!task->done()) {
    // Wait for the body's exit handling. A cancelled coroutine's co_await
    // would throw at once in asio 1.22; switch that off meanwhile, so that the
    // awaiting coroutine stays marked cancelled for its own handlers.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!task->done()) {
      try {
        co_await task->wait();
      } catch (const asio::system_error&) {
        // The awaiting coroutine was cancelled (again): pass it on.
        if (!expired) cancelled = true;
        task->cancel();
      }
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  }

  if (expired && task->cancelled()) throw TimeoutError(TIMED_OUT);
  if (cancelled) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace quor_skill::detail
