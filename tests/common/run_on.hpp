// tests/common/run_on.hpp
//
// Runs one coroutine on an io_context that other work (a loopback server)
// shares, until that coroutine has finished; returns its value or rethrows.
//
//   asio::io_context io;
//   ScriptedChatServer server(io.get_executor(), script);
//   LMOutput out = run_on(io, invoker.invoke(messages, 1));
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quor_skill::testing {

// The outcome of a coroutine started with `start_on`.
template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> value;
};
template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr failure;
};

// Starts `work` on `io`, bound to `signal` when given; `outcome` is filled
// when it ends. The outcome must outlive the io_context's handlers.
template <class T>
void start_on(asio::io_context& io, asio::awaitable<T> work, std::shared_ptr<Outcome<T>> outcome,
              asio::cancellation_signal* signal = nullptr) {
  auto finish = [outcome](std::exception_ptr failure, auto&&... value) {
    outcome->failure = failure;
    if constexpr (!std::is_void_v<T>) {
      if (!failure) (outcome->value.emplace(std::move(value)), ...);
    }
    outcome->done = true;
  };
  if (signal != nullptr) {
    asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(signal->slot(), std::move(finish)));
  } else {
    asio::co_spawn(io, std::move(work), std::move(finish));
  }
}

// Runs the loop one handler at a time until `outcome` is done.
template <class T>
void run_until_done(asio::io_context& io, const Outcome<T>& outcome) {
  io.restart();
  while (!outcome.done && io.run_one() > 0) {
  }
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  auto outcome = std::make_shared<Outcome<T>>();
  start_on(io, std::move(work), outcome);
  run_until_done(io, *outcome);
  if (!outcome->done) throw std::logic_error("the coroutine never finished");
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace quor_skill::testing
