/*
 * Checks how a time limit around a coroutine behaves when the body returns, fails, overruns or is
 * cancelled from outside. The sleeping body and its callers append their steps to a shared log,
 * and comparing the whole log checks the order of start, cleanup and outcome. The coroutines run
 * on an io_context driven by the test's own thread, so the log needs no lock.
 */
#include "support/timeout.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/cancellation.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps for `duration` and returns 1; when cancelled, logs, awaits a short
// cleanup (after resetting its cancellation state) and passes the
// cancellation on, unless `swallow` makes it return 2 instead.
asio::awaitable<int> sleeper(Log& log, std::chrono::steady_clock::duration duration, bool swallow = false) {
  auto state = co_await asio::this_coro::cancellation_state;
  std::exception_ptr cancelled;
  try {
    log.push_back("started");
    co_await sleep_for(duration);
    co_return 1;
  } catch (const std::exception& error) {
    // The state is queried here, before the reset below clears it. Any other error passes straight
    // on, with no cleanup logged.
    if (!is_cancellation(error, state.cancelled())) throw;
    // co_await is not allowed inside a catch handler, so the exception is kept and the cleanup
    // runs after the block.
    cancelled = std::current_exception();
  }
  // While the coroutine is marked cancelled, the next co_await would throw at once and the cleanup
  // could not sleep.
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(1ms);
  log.push_back("cleaned up");
  if (swallow) co_return 2;
  std::rethrow_exception(cancelled);
}

// The co_return is never reached but makes this a coroutine, so the error is thrown when the body
// is awaited and not by the call itself.
asio::awaitable<int> fails_at_once() {
  throw std::domain_error("provider refused");
  co_return 0;
}

template <class Body>
void run(asio::io_context& io, Body body) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&error](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

TEST(WithTimeoutTest, ValueWithinTheLimitAndWithoutOne) {
  // An ample limit, no limit, and one far beyond what a clock duration can hold.
  for (const std::optional<double> seconds : {std::optional<double>(3600.0), std::optional<double>(),
                                              std::optional<double>(1e300)}) {
    asio::io_context io;
    Log log;
    run(io, [&]() -> asio::awaitable<void> {
      auto bounded = with_timeout(seconds, sleeper(log, 1ms));
      EXPECT_EQ(co_await std::move(bounded), 1);
    });
    EXPECT_EQ(log, (Log{"started"}));
  }
}

TEST(WithTimeoutTest, BodyThatFailsAtOnceEndsWithItsOwnErrorAtOnce) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    // If the scope waited for its timer after the failure, io.run would block for an hour.
    auto bounded = with_timeout(3600.0, fails_at_once());
    try {
      co_await std::move(bounded);
      ADD_FAILURE() << "expected the body's error";
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "provider refused");
    }
  });
}

TEST(WithTimeoutTest, EmptyBodyIsATypeError) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    asio::awaitable<int> empty;
    // The call stands outside EXPECT_THROW, so the error has to come from awaiting the scope, not
    // from making it.
    auto bounded = with_timeout(3600.0, std::move(empty));
    EXPECT_THROW(co_await std::move(bounded), TypeError);
  });
}

TEST(WithTimeoutTest, ExpiryCancelsTheBodyWaitsForItsCleanupAndReportsTimeoutError) {
  // A short limit, and the expired ones (the body takes its first step only).
  for (const double seconds : {0.002, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(seconds);
    asio::io_context io;
    Log log;
    run(io, [&]() -> asio::awaitable<void> {
      auto bounded = with_timeout(seconds, sleeper(log, 1h));
      try {
        co_await std::move(bounded);
        log.push_back("value");
      } catch (const TimeoutError&) {
        log.push_back("timeout");
      } catch (const asio::system_error&) {
        // A cancelled timer wait ends in this error; it must not leave the scope in place of
        // TimeoutError.
        log.push_back("aborted leaked");
      }
      // The scope's caller is not marked cancelled: it can await at once.
      co_await sleep_for(0ms);
    });
    // "timeout" after "cleaned up" shows that the scope waited for the body's cleanup.
    EXPECT_EQ(log, (Log{"started", "cleaned up", "timeout"}));
  }
}

TEST(WithTimeoutTest, BodyThatEndsOtherwiseAfterExpiryEndsTheScopeThatWay) {
  asio::io_context io;
  Log log;
  run(io, [&]() -> asio::awaitable<void> {
    // The body catches the cancellation and returns 2, so the scope yields that value and no
    // TimeoutError.
    auto bounded = with_timeout(0.001, sleeper(log, 1h, /*swallow=*/true));
    EXPECT_EQ(co_await std::move(bounded), 2);
  });
}

TEST(WithTimeoutTest, CancellingTheAwaitingCoroutineReachesTheBodyAndLeavesAsCancellation) {
  asio::io_context io;
  Log log;
  asio::cancellation_signal signal;
  // The lambda is a named local because its coroutine uses the captures through it, and so it must
  // outlive both runs.
  auto caller = [&]() -> asio::awaitable<void> {
    auto state = co_await asio::this_coro::cancellation_state;
    auto bounded = with_timeout(3600.0, sleeper(log, 1h));
    try {
      co_await std::move(bounded);
    } catch (const TimeoutError&) {
      log.push_back("timeout");
    } catch (const std::exception& error) {
      log.push_back(is_cancellation(error, state.cancelled()) ? "cancelled" : "other");
    }
  };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Gives the body time to start sleeping. Work is still pending when the time is up, so the
  // context is not stopped and can run again without a restart.
  io.run_for(2ms);
  // Terminal is the one cancellation type that a spawned coroutine accepts by default.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(log, (Log{"started", "cleaned up", "cancelled"}));
}

}  // namespace
}  // namespace quor_skill
