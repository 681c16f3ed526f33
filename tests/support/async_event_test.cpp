/*
 * Checks how waits on an AsyncEvent end when the event is set, a waiter is cancelled or the event
 * is destroyed. Waiters run as coroutines on a loop that the test steps by hand and write their
 * outcome to a log. A first poll() brings them to their suspended wait; the test then acts on the
 * event or signal and drives the loop again before reading the log.
 */
#include "quor_skill/support/async_event.hpp"

#include <memory>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quor_skill {
namespace {

// Spawns a waiter that records how its wait ended. co_spawn keeps the
// function object (and so its captures) alive for the whole coroutine.
void spawn_waiter(asio::io_context& io, std::shared_ptr<AsyncEvent> event,
                  std::vector<std::string>& log, std::string name,
                  asio::cancellation_signal* signal = nullptr) {
  auto waiter = [event, &log, name]() -> asio::awaitable<void> {
    try {
      bool result = co_await event->wait();
      log.push_back(name + (result ? ":woke" : ":false"));
    } catch (const asio::system_error& e) {
      log.push_back(name + (e.code() == asio::error::operation_aborted ? ":aborted" : ":error"));
    }
  };
  // co_spawn takes a coroutine's cancellation slot from its completion handler, so the slot is
  // bound there. The handler ignores its exception because the waiter has already logged the
  // outcome.
  if (signal) {
    asio::co_spawn(io, std::move(waiter), asio::bind_cancellation_slot(signal->slot(), [](std::exception_ptr) {}));
  } else {
    asio::co_spawn(io, std::move(waiter), [](std::exception_ptr) {});
  }
}

TEST(AsyncEventTest, SetWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
  asio::io_context io;
  auto event = std::make_shared<AsyncEvent>();
  std::vector<std::string> log;
  spawn_waiter(io, event, log, "a");
  spawn_waiter(io, event, log, "b");
  io.poll();
  EXPECT_TRUE(log.empty()) << "nobody wakes before set()";
  EXPECT_FALSE(event->is_set());

  event->set();
  // A second set() must change nothing: the log below holds one entry for each waiter.
  event->set();
  EXPECT_TRUE(event->is_set());
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a:woke", "b:woke"}));

  spawn_waiter(io, event, log, "late");
  io.restart();  // poll() stops the context once it runs out of work
  io.poll();
  EXPECT_EQ(log.back(), "late:woke");
}

TEST(AsyncEventTest, CancellingAWaiterAbortsOnlyThatWait) {
  asio::io_context io;
  auto event = std::make_shared<AsyncEvent>();
  std::vector<std::string> log;
  asio::cancellation_signal signal;
  spawn_waiter(io, event, log, "cancelled", &signal);
  spawn_waiter(io, event, log, "kept");
  io.poll();

  signal.emit(asio::cancellation_type::terminal);
  // The kept waiter still counts as outstanding work, so the earlier poll() did not stop the loop
  // and no restart() is needed.
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled:aborted"}));
  EXPECT_FALSE(event->is_set());

  event->set();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled:aborted", "kept:woke"}));
}

TEST(AsyncEventTest, DestroyingTheEventLeavesAPendingWaitCancellable) {
  asio::io_context io;
  auto event = std::make_unique<AsyncEvent>();
  std::vector<std::string> log;
  asio::cancellation_signal signal;
  // Takes the wait itself and not the event, so the coroutine holds no pointer that would keep the
  // event alive past the reset below.
  auto waiter = [&log](asio::awaitable<bool> wait) -> asio::awaitable<void> {
    try {
      co_await std::move(wait);
    } catch (const asio::system_error& e) {
      log.push_back(e.code() == asio::error::operation_aborted ? "aborted" : "error");
    }
  };
  asio::co_spawn(io, waiter(event->wait()),
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  io.poll();
  // The wait is suspended at this point, so its later cancellation must not depend on the event
  // object still existing.
  event.reset();
  signal.emit(asio::cancellation_type::terminal);
  // run() returns only when no work is left, so a wait that missed the cancellation would hang
  // here.
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"aborted"}));
}

}  // namespace
}  // namespace quor_skill
