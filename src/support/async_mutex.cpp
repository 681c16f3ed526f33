#include "support/async_mutex.hpp"

#include <list>
#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quor_skill {

namespace {

// One queued `lock()`; it lives in the waiting coroutine's frame.
struct Waiter {
  asio::steady_timer* timer;
  bool granted = false;
  bool taken = false;  // a guard owns the grant
};

}  // namespace

struct AsyncMutex::State {
  bool locked = false;
  std::list<Waiter*> queue;

  // Hands the lock to the first waiter, or leaves it free. The lock stays
  // taken across a hand-over, so nobody can slip in before the waiter resumes.
  void unlock() noexcept {
    if (queue.empty()) {
      locked = false;
      return;
    }
    Waiter* next = queue.front();
    queue.pop_front();
    next->granted = true;
    // cancel() only queues the completion; nothing resumes here.
    next->timer->cancel();
  }
};

AsyncMutex::Guard::Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() noexcept {
  if (state_) {
    std::shared_ptr<State> state = std::move(state_);
    state->unlock();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::locked() const noexcept { return state_->locked; }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock_state(state_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<State> state) {
  if (!state->locked) {
    state->locked = true;
    co_return Guard(std::move(state));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{&timer};
  auto self = state->queue.insert(state->queue.end(), &waiter);
  // A waiter that leaves without its grant (cancelled, or its frame destroyed
  // with the event loop) takes itself out of the queue; one whose frame is
  // destroyed after the grant, before it resumed, passes the lock on.
  struct Unlink {
    State& state;
    Waiter& waiter;
    std::list<Waiter*>::iterator self;
    ~Unlink() {
      if (!waiter.granted) {
        state.queue.erase(self);
      } else if (!waiter.taken) {
        state.unlock();
      }
    }
  } unlink{*state, waiter, self};

  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!waiter.granted && !ec) co_await timer.async_wait(token);
  if (!waiter.granted) throw asio::system_error(ec);

  Guard guard(state);
  waiter.taken = true;
  // Granted, but cancelled before it could resume: pass the lock on.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    guard.release();
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return guard;
}

}  // namespace quor_skill
