// quor_skill/support/async_event.hpp
//
// A one-shot awaitable event on asio: the library's standard cancellation
// token. It starts unset; `set()` wakes every coroutine waiting in `wait()`
// and every later `wait()` completes at once. Nothing clears it again.
//
//   auto stop = std::make_shared<quor_skill::AsyncEvent>();
//   asio::co_spawn(io, [stop]() -> asio::awaitable<void> {
//     co_await stop->wait();  // resumes once someone calls stop->set()
//   }, asio::detached);
//   stop->set();
//
// Threads: an event belongs to one event loop. `set()`, `is_set()` and
// `wait()` must be called on the thread that runs that loop (a handler, a
// coroutine, or a `post` onto the loop from elsewhere), or on an io_context
// run by several threads, on one strand; it takes no lock.
//
// The event keeps nothing of an event loop: waiters whose frames are
// destroyed with their io_context leave it, so an event may outlive the
// loops of its waiters and still be set, read and destroyed.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace quor_skill {

class AsyncEvent {
 public:
  AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  ~AsyncEvent();

  // Whether `set()` has been called.
  bool is_set() const noexcept;

  // Marks the event set and wakes every waiter. Setting twice does nothing
  // more.
  void set();

  // Completes with true once the event is set (at once when it already is).
  // Cancelling the awaiting coroutine (asio cancellation) ends the wait with
  // asio::system_error `operation_aborted`, unless the event was set by then.
  // A waiter keeps the event's state alive, so destroying the event while a
  // wait is pending is safe; that wait then ends only by cancellation.
  asio::awaitable<bool> wait();

 private:
  struct State;
  static asio::awaitable<bool> wait_on(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quor_skill
