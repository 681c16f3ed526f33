// support/async_mutex.hpp
//
// A mutual-exclusion lock for coroutines on asio: waiters are served in the
// order they asked (FIFO), and a coroutine that waits for it suspends instead
// of blocking its thread. It is not re-entrant: a holder that locks again
// waits for itself forever.
//
//   AsyncMutex turn_lock;
//   asio::awaitable<void> turn() {
//     auto guard = co_await turn_lock.lock();  // unlocks when `guard` goes
//     co_await talk_to_the_model();
//   }
//
// Cancellation: cancelling a coroutine queued in `lock()` (any cancellation
// type its state lets through) ends the call with asio::system_error
// `operation_aborted`; the waiter leaves the queue and never holds the lock.
// When the grant and the cancellation cross (the lock was handed over but the
// waiter was cancelled before it resumed), the waiter passes the lock on to
// the next one instead of keeping it. An uncontended lock is taken without
// suspending, so there is nothing to cancel.
//
// Threads: a mutex needs no executor (each waiter parks on a timer of its own
// executor), but every waiter and every holder must run on one event loop
// thread, or on an io_context run by several threads, on one strand; it takes
// no lock of its own. Waiters whose frames are destroyed with their
// io_context leave the queue, so the mutex and its guards may outlive the
// loop.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace quor_skill {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releasing it (by destruction or assignment)
  // unlocks, handing the lock to the first waiter if there is one. A
  // moved-from guard owns nothing. The guard keeps the mutex's state alive,
  // so it may outlive the mutex.
  class Guard {
   public:
    // A guard that owns nothing, like a moved-from one (asio's completion
    // tokens build one beside the exception of a `lock()` that failed).
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Whether this guard still holds the lock.
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept;
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Whether someone holds the lock.
  bool locked() const noexcept;

  // Takes the lock, waiting behind earlier waiters, and returns its guard.
  // Fails with `operation_aborted` when the awaiting coroutine is cancelled
  // while queued (see above). The returned awaitable holds the mutex's
  // state, so the mutex may go before it is awaited.
  asio::awaitable<Guard> lock();

 private:
  static asio::awaitable<Guard> lock_state(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quor_skill
