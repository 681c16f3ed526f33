// quor_skill/support/async_generator.hpp
//
// A pull-based asynchronous stream over asio coroutines. The body runs only
// while its consumer asks for an item: nothing runs before the first
// `next()`, and between two `next()` calls the body stays suspended at its
// yield. Closing or dropping the stream runs the body's pending cleanup once.
//
//   auto numbers = AsyncGenerator<int>::create(
//       [](AsyncGenerator<int>::Yield& out) -> asio::awaitable<void> {
//         for (int i = 0; i < 3; ++i) {
//           auto step = out.yield(i);
//           co_await std::move(step);
//         }
//       });
//   while (auto item = co_await numbers.next()) use(*item);
//
// Rules a body and a consumer can rely on:
// - Items are moved from the body to the consumer, never copied.
// - `next()` returns the next item, or `std::nullopt` once the body has
//   returned (and on every later call). An exception escaping the body leaves
//   the `next()` that was running, the same exception object, and the stream
//   is finished.
// - `close()` at a yield makes that yield throw `StreamClosed` and returns
//   once the body has ended, its asynchronous cleanup included. `StreamClosed`
//   is not a `std::exception`, so a body's handlers for ordinary errors let
//   it by; a body must not swallow it. Another exception escaping the body
//   leaves `close()`; a body that yields again after `StreamClosed` makes
//   `close()` throw std::runtime_error and stays suspended there. Closing a
//   stream that never started, or has finished, does nothing.
// - One call at a time: a `next()` or `close()` while another is pending
//   throws std::runtime_error and changes nothing.
// - Destroying the handle of a started, unfinished stream with no pending
//   call posts a detached close onto the body's executor: the cleanup runs on
//   the loop, nobody waits for it, and an exception escaping it is dropped.
//   A pending call keeps the stream's state alive, so dropping the handle
//   meanwhile is safe.
// - A started stream suspended at a yield waits there for the next call, and
//   that wait keeps the body's `io_context::run()` from returning until the
//   stream is closed, or dropped and its detached close has run.
// - A handle may outlive the io_context of its body. Destroying the
//   io_context destroys the suspended body frame without running its cleanup
//   (RAII still releases everything), and the stream has then finished: the
//   handle may be destroyed or closed, which does nothing, and `next()`
//   returns std::nullopt. The stream keeps nothing of the destroyed loop.
//
// Cancellation: when the coroutine awaiting `next()` or `close()` is
// cancelled (any cancellation type its state lets through), the call passes a
// terminal cancellation on to the body and waits, without throwing, until the
// body has ended; then it fails with asio::system_error `operation_aborted`,
// the awaiting coroutine still marked cancelled (so `is_cancellation` holds).
// No further item is delivered: a body that yields meanwhile gets
// `StreamClosed` at that yield. The body sees the cancellation at its current
// await or at its next one. In asio 1.22 a cancelled coroutine keeps throwing
// `operation_aborted` at every `co_await` of an awaitable, so a body that
// must await cleanup calls `co_await asio::this_coro::reset_cancellation_state()`
// first. A body awaiting another stream's `next()` passes the cancellation on
// through that call, so nested streams unwind innermost first. A consumer
// cancelled while no call is pending reaches nothing: the body is not
// running then.
//
// Threads: a stream belongs to the executor of the coroutine that first
// calls `next()`, where its body runs too: one event loop thread, or on an
// io_context run by several threads, one strand. Every later call must come
// from there; the stream takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace quor_skill {

// Thrown into a body at its pending yield when the stream is closed. Let it
// propagate; it is not derived from std::exception on purpose.
struct StreamClosed {};

namespace detail {

// The handshake between the consumer and the body, shared by every item
// type: one body, one pending call, one item at a time.
class GeneratorCore : public std::enable_shared_from_this<GeneratorCore> {
 public:
  GeneratorCore();
  GeneratorCore(const GeneratorCore&) = delete;
  GeneratorCore& operator=(const GeneratorCore&) = delete;
  virtual ~GeneratorCore();

  // Resumes (or starts) the body until it yields or ends. True when an item
  // is ready; false once the body has finished. Rethrows the body's failure.
  static asio::awaitable<bool> next(std::shared_ptr<GeneratorCore> core);
  static asio::awaitable<void> close(std::shared_ptr<GeneratorCore> core);
  // Called by the body after it has stored its item.
  static asio::awaitable<void> yield(std::shared_ptr<GeneratorCore> core);
  // The handle is gone: close a suspended body in the background.
  static void abandon(std::shared_ptr<GeneratorCore> core) noexcept;

 protected:
  virtual asio::awaitable<void> start_body() = 0;
  virtual void drop_item() noexcept = 0;

 private:
  struct Impl;
  static asio::awaitable<void> run(std::shared_ptr<GeneratorCore> core);
  static asio::awaitable<bool> drive(std::shared_ptr<GeneratorCore> core, bool closing);
  static asio::awaitable<void> detached_close(std::shared_ptr<GeneratorCore> core);
  static void end_call(const std::shared_ptr<GeneratorCore>& core) noexcept;
  static void launch_close(const std::shared_ptr<GeneratorCore>& core) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

template <class T>
class AsyncGenerator {
  static_assert(std::is_move_constructible_v<T>, "stream items are moved to the consumer");
  class State;

 public:
  // The body's side of the stream.
  class Yield {
   public:
    Yield(const Yield&) = delete;
    Yield& operator=(const Yield&) = delete;

    // Hands `item` to the consumer and waits for the next pull. Throws
    // `StreamClosed` when the consumer closes or drops the stream instead.
    asio::awaitable<void> yield(T item);

   private:
    friend class State;
    explicit Yield(State* state) noexcept : state_(state) {}
    State* state_;
  };

  AsyncGenerator(AsyncGenerator&& other) noexcept = default;
  AsyncGenerator& operator=(AsyncGenerator&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncGenerator(const AsyncGenerator&) = delete;
  AsyncGenerator& operator=(const AsyncGenerator&) = delete;
  ~AsyncGenerator() { reset(); }

  // Stores `body`, a callable `asio::awaitable<void>(Yield&)`, without running
  // it. The stream keeps the callable alive for the body's whole life, so a
  // capturing lambda is safe.
  template <class Body>
  static AsyncGenerator create(Body body) {
    return AsyncGenerator(std::make_shared<BodyState<Body>>(std::move(body)));
  }

  // The next item, or std::nullopt once the body has finished. The first call
  // starts the body on the calling coroutine's executor. Throws what the body
  // threw, std::runtime_error when another call is pending, and
  // `operation_aborted` when the awaiting coroutine is cancelled (see above).
  // The returned awaitable holds the stream's state from this call on, so
  // the handle may go before it is awaited.
  asio::awaitable<std::optional<T>> next() { return next_of(checked_state()); }

  // Closes the stream (see above).
  asio::awaitable<void> close() { return detail::GeneratorCore::close(checked_state()); }

 private:
  static asio::awaitable<std::optional<T>> next_of(std::shared_ptr<State> state) {
    auto step = detail::GeneratorCore::next(state);
    if (!co_await std::move(step)) co_return std::nullopt;
    std::optional<T> item = std::move(state->item_);
    state->item_.reset();
    co_return item;
  }

  class State : public detail::GeneratorCore {
   public:
    State() : yield_(this) {}

   protected:
    void drop_item() noexcept override { item_.reset(); }

    friend class AsyncGenerator;
    friend class Yield;
    Yield yield_;
    std::optional<T> item_;
  };

  template <class Body>
  class BodyState final : public State {
   public:
    explicit BodyState(Body body) : body_(std::move(body)) {}

   private:
    asio::awaitable<void> start_body() override { return body_(this->yield_); }
    Body body_;
  };

  explicit AsyncGenerator(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<State> checked_state() const {
    if (!state_) throw std::logic_error("use of a moved-from AsyncGenerator");
    return state_;
  }

  void reset() noexcept {
    if (state_) detail::GeneratorCore::abandon(std::move(state_));
  }

  std::shared_ptr<State> state_;
};

template <class T>
asio::awaitable<void> AsyncGenerator<T>::Yield::yield(T item) {
  state_->item_.emplace(std::move(item));
  // The state outlives the body: the body's runner holds it.
  auto step = detail::GeneratorCore::yield(state_->shared_from_this());
  co_await std::move(step);
}

}  // namespace quor_skill
