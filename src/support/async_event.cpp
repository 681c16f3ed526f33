#include "quor_skill/support/async_event.hpp"

#include <chrono>
#include <list>
#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quor_skill {

// Each waiter parks on a timer that never expires; `set()` cancels the
// timers, which resumes the waiters through their own executors.
struct AsyncEvent::State {
  bool set = false;
  std::list<asio::steady_timer*> waiters;
};

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

AsyncEvent::~AsyncEvent() = default;

bool AsyncEvent::is_set() const noexcept { return state_->set; }

void AsyncEvent::set() {
  if (state_->set) return;
  state_->set = true;
  // cancel() only queues the completions, so the list stays intact here.
  for (asio::steady_timer* timer : state_->waiters) timer->cancel();
}

// The wait's frame owns the state from the moment the wait is made, so
// neither the event nor whoever forwarded the wait needs to outlive it.
asio::awaitable<bool> AsyncEvent::wait() { return wait_on(state_); }

asio::awaitable<bool> AsyncEvent::wait_on(std::shared_ptr<State> state) {
  if (state->set) co_return true;

  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto self = state->waiters.insert(state->waiters.end(), &timer);
  struct Unlink {
    State& state;
    std::list<asio::steady_timer*>::iterator self;
    ~Unlink() { state.waiters.erase(self); }
  } unlink{*state, self};

  std::error_code ec;
  while (!state->set && !ec) {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->set) co_return true;
  // The wait itself was cancelled: pass the cancellation on unchanged.
  throw asio::system_error(ec);
}

}  // namespace quor_skill
