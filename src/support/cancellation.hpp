// support/cancellation.hpp
//
// Telling the host's task cancellation apart from ordinary errors.
//
// A socket, pidfd or timer closed during teardown completes with
// `operation_aborted` too, so the error code alone cannot say that the awaiting
// coroutine was cancelled. Read the coroutine's own cancellation state before
// the handler (a handler cannot `co_await`) and ask with both:
//
//   auto state = co_await asio::this_coro::cancellation_state;
//   try { co_await child(); }
//   catch (const std::exception& error) {
//     if (is_cancellation(error, state.cancelled())) throw;
//     ...  // an ordinary failure, an internal abort included
//   }
#pragma once

#include <exception>

#include <asio/cancellation_type.hpp>

namespace quor_skill {

// True only when `error` is `asio::system_error` with `operation_aborted` and
// `cancelled` (the awaiting coroutine's own cancellation state) is not none.
// An `operation_aborted` seen while not cancelled is an ordinary error.
bool is_cancellation(const std::exception& error, asio::cancellation_type cancelled) noexcept;

}  // namespace quor_skill
