// Shared fixtures of the executor's asynchronous tests: running a coroutine
// on an io_context until it completes (detached work may go on running),
// gates, probes and tokens.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/async_event.hpp"

namespace quor_skill::executor::engine::testing {

// Runs `body` on `io` until it completes and returns its value or rethrows
// its exception. Other work on `io` (detached children) may still be pending
// afterwards. With `signal`, the coroutine is bound to that signal's slot.
template <class T>
T run_until_complete(asio::io_context& io, asio::awaitable<T> body, asio::cancellation_signal* signal = nullptr) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr error;
  bool done = false;
  auto finish = [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) == 1) {
      if (!e) value.emplace(std::move(v)...);
    }
    done = true;
  };
  if (signal != nullptr) {
    asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(signal->slot(), finish));
  } else {
    asio::co_spawn(io, std::move(body), finish);
  }
  while (!done) {
    if (io.stopped()) io.restart();
    if (io.run_one() == 0) {
      io.restart();
      throw std::logic_error("the coroutine stalled: the io_context ran out of work");
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Runs every ready handler of `io` without blocking.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Waits on a timer of the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A day: long enough to count as "never" in a test.
inline constexpr auto FOREVER = std::chrono::hours(24);

// Ignores every later cancellation of the current coroutine.
inline asio::awaitable<void> ignore_cancellation() {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
}

// A token over a fresh AsyncEvent, with the event to set it.
struct EventToken {
  std::shared_ptr<AsyncEvent> event = std::make_shared<AsyncEvent>();
  std::shared_ptr<contracts::CancellationTokenProtocol> token = contracts::as_cancellation_token(event);
};

}  // namespace quor_skill::executor::engine::testing
