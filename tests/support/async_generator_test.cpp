/*
 * Checks AsyncGenerator as a pull stream: next() runs the body up to its following yield, and
 * close(), cancellation or dropping the handle ends it early. Bodies and consumers write their
 * steps to a shared log, whose order shows who ran first. Simple cases go through run(), which
 * drives the loop until it is idle; cancellation cases spawn a consumer with a signal, let it
 * reach a known suspension point, emit and then finish the loop. A close shows up in the body as
 * StreamClosed, a cancellation as an aborted await.
 */
#include "quor_skill/support/async_generator.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quor_skill/support/async_event.hpp"
#include "support/cancellation.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using Ints = AsyncGenerator<int>;

// The timer lives in the coroutine frame, so it lasts as long as the wait. Cancelling the wait
// makes it throw operation_aborted.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `body` as a coroutine on `io` until the loop runs out of work.
template <class Body>
void run(asio::io_context& io, Body body) {
  std::exception_ptr error;
  // The body is moved into co_spawn, which keeps its captures alive while the coroutine runs. The
  // exception is stored and rethrown after the loop so that it fails the calling test.
  asio::co_spawn(io, std::move(body), [&error](std::exception_ptr e) { error = e; });
  io.run();
  // A loop that ran out of work is stopped and would return at once from another run() without
  // this.
  io.restart();
  if (error) std::rethrow_exception(error);
}

// Yields 1, 2, 3, logging each step and its cleanup (which awaits a timer).
Ints counting(Log& log) {
  // The body holds only a reference to the log, so the log has to outlive the stream and any
  // cleanup still running on the loop.
  return Ints::create([&log](Ints::Yield& out) -> asio::awaitable<void> {
    log.push_back("start");
    try {
      for (int i = 1; i <= 3; ++i) {
        auto step = out.yield(i);
        co_await std::move(step);
        log.push_back("after " + std::to_string(i));
      }
    } catch (const std::exception&) {
      // No test expects this entry. It would show that a close had been caught as a
      // std::exception, so that ordinary error handlers in bodies could swallow it.
      log.push_back("caught ordinary error");
      throw;
    } catch (const StreamClosed&) {
      log.push_back("closed");
      // Without the rethrow the body would carry on after the handler and also log "end".
      throw;
    }
    log.push_back("end");
  });
}

TEST(AsyncGeneratorTest, RunsOnlyWhileTheConsumerPulls) {
  asio::io_context io;
  Log log;
  run(io, [&]() -> asio::awaitable<void> {
    auto numbers = counting(log);
    co_await sleep_for(1ms);
    EXPECT_TRUE(log.empty()) << "nothing runs before the first next()";
    EXPECT_EQ(co_await numbers.next(), 1);
    // Gives a body that ran ahead of its consumer time to show itself: "after 1" may appear only
    // once the second item is asked for.
    co_await sleep_for(1ms);
    EXPECT_EQ(log, (Log{"start"})) << "the body waits at its yield between pulls";
    EXPECT_EQ(co_await numbers.next(), 2);
    EXPECT_EQ(co_await numbers.next(), 3);
    EXPECT_EQ(co_await numbers.next(), std::nullopt);
    // A finished stream keeps answering nullopt, so asking again after the end is allowed.
    EXPECT_EQ(co_await numbers.next(), std::nullopt);
    EXPECT_EQ(log, (Log{"start", "after 1", "after 2", "after 3", "end"}));
  });
}

// The body is never entered in either case, so not even its "closed" handler has anything to log.
TEST(AsyncGeneratorTest, NeverIteratedStreamRunsNothingWhenClosedOrDestroyed) {
  asio::io_context io;
  Log log;
  run(io, [&]() -> asio::awaitable<void> {
    { auto dropped = counting(log); }
    auto closed = counting(log);
    co_await closed.close();
    EXPECT_EQ(co_await closed.next(), std::nullopt);
  });
  EXPECT_TRUE(log.empty());
}

TEST(AsyncGeneratorTest, ItemsAreMovedNotCopied) {
  using Boxes = AsyncGenerator<std::unique_ptr<int>>;
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto boxes = Boxes::create([](Boxes::Yield& out) -> asio::awaitable<void> {
      auto box = std::make_unique<int>(42);
      // unique_ptr cannot be copied, so a copy anywhere on the way from yield to next() would not
      // compile.
      auto step = out.yield(std::move(box));
      co_await std::move(step);
    });
    auto item = co_await boxes.next();
    EXPECT_TRUE(item && *item && **item == 42);
  });
}

TEST(AsyncGeneratorTest, BodyFailureReachesNextThenTheStreamIsFinished) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto failing = Ints::create([](Ints::Yield& out) -> asio::awaitable<void> {
      auto step = out.yield(1);
      co_await std::move(step);
      throw std::out_of_range("bad item");
    });
    EXPECT_EQ(co_await failing.next(), 1);
    std::string caught;
    try {
      // The exception arrives with its own type and message, but only once: the following next()
      // reports the plain end of the stream.
      co_await failing.next();
    } catch (const std::out_of_range& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "bad item");
    EXPECT_EQ(co_await failing.next(), std::nullopt);
  });
}

TEST(AsyncGeneratorTest, CloseAtAYieldRunsTheCleanupToItsEnd) {
  asio::io_context io;
  Log log;
  run(io, [&]() -> asio::awaitable<void> {
    auto stream = Ints::create([&log](Ints::Yield& out) -> asio::awaitable<void> {
      // co_await is not allowed inside a catch handler, so the exception is kept here and the
      // asynchronous cleanup runs after the try block.
      std::exception_ptr closing;
      try {
        auto step = out.yield(1);
        co_await std::move(step);
      } catch (const std::exception&) {
        log.push_back("ordinary handler saw it");
      } catch (const StreamClosed&) {
        closing = std::current_exception();
      }
      if (closing) {
        co_await sleep_for(1ms);  // asynchronous cleanup
        log.push_back("cleaned up");
        std::rethrow_exception(closing);
      }
    });
    EXPECT_EQ(co_await stream.next(), 1);
    // close() returns only after the 1 ms timer and the log entry, and it does not pass on the
    // StreamClosed that the body rethrows.
    co_await stream.close();
    EXPECT_EQ(log, (Log{"cleaned up"}));
    // Closing again is harmless and does not repeat the cleanup, as the unchanged log shows.
    co_await stream.close();
    EXPECT_EQ(co_await stream.next(), std::nullopt);
    EXPECT_EQ(log, (Log{"cleaned up"}));
  });
}

TEST(AsyncGeneratorTest, CloseFailsWhenTheBodyYieldsAgainOrFails) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto stubborn = Ints::create([](Ints::Yield& out) -> asio::awaitable<void> {
      // With i at 0 the first close is swallowed and the loop goes on to yield 1, which close()
      // reports as a runtime_error. The second close arrives with i at 1, so the body returns and
      // close() succeeds.
      for (int i = 0;; ++i) {
        bool closed = false;
        try {
          auto step = out.yield(i);
          co_await std::move(step);
        } catch (const StreamClosed&) {
          closed = true;
        }
        if (closed && i > 0) co_return;  // gives in at the second close
      }
    });
    EXPECT_EQ(co_await stubborn.next(), 0);
    EXPECT_THROW(co_await stubborn.close(), std::runtime_error);
    co_await stubborn.close();
    EXPECT_EQ(co_await stubborn.next(), std::nullopt);

    auto failing_cleanup = Ints::create([](Ints::Yield& out) -> asio::awaitable<void> {
      try {
        auto step = out.yield(0);
        co_await std::move(step);
      } catch (const StreamClosed&) {
        // An exception other than StreamClosed that leaves the cleanup is handed to the caller of
        // close().
        throw std::logic_error("cleanup failed");
      }
    });
    EXPECT_EQ(co_await failing_cleanup.next(), 0);
    EXPECT_THROW(co_await failing_cleanup.close(), std::logic_error);
  });
}

// A body that awaits `source` (a long timer, or an inner stream), and on
// cancellation logs, resets its cancellation state, awaits a short cleanup
// timer and logs again before passing the cancellation on.
template <class Source>
Ints cancellable(Log& log, std::string name, Source source) {
  // The source is called only on the second pull, after the first item has been taken, so a test
  // can be sure that the body is suspended inside it when the signal fires.
  return Ints::create([&log, name, source = std::move(source)](Ints::Yield& out) mutable -> asio::awaitable<void> {
    auto state = co_await asio::this_coro::cancellation_state;
    std::exception_ptr cancelled;
    try {
      auto step = out.yield(0);
      co_await std::move(step);
      auto pending = source();
      co_await std::move(pending);
      auto never = out.yield(1);
      co_await std::move(never);
    } catch (const std::exception& error) {
      // Other errors pass straight through. The state has to be consulted here, before the reset
      // below gives the coroutine a fresh one.
      if (!is_cancellation(error, state.cancelled())) throw;
      log.push_back(name + " handler");
      cancelled = std::current_exception();
    }
    // A coroutine marked as cancelled throws at its next co_await by default, so without the reset
    // the cleanup timer would fail immediately and "cleaned up" would be missing.
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(1ms);
    log.push_back(name + " cleaned up");
    std::rethrow_exception(cancelled);
  });
}

TEST(AsyncGeneratorTest, CancellingTheConsumerRunsTheBodysExitHandlingFirst) {
  asio::io_context io;
  Log log;
  auto stream = cancellable(log, "body", [] { return sleep_for(1h); });
  asio::cancellation_signal signal;
  bool recognised = false;
  auto consumer = [&]() -> asio::awaitable<void> {
    auto state = co_await asio::this_coro::cancellation_state;
    EXPECT_EQ(co_await stream.next(), 0);
    try {
      co_await stream.next();
      log.push_back("item delivered");
    } catch (const std::exception& error) {
      recognised = is_cancellation(error, state.cancelled());
      log.push_back("next aborted");
    }
  };
  asio::co_spawn(io, consumer(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Long enough to take the first item and enter the one-hour sleep, which is where the signal
  // should find the body.
  io.run_for(5ms);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  // The consumer's next() fails last, after the body has finished its asynchronous cleanup.
  EXPECT_EQ(log, (Log{"body handler", "body cleaned up", "next aborted"}));
  // The body resets only its own cancellation state, and the consumer must still be able to tell
  // that it was cancelled.
  EXPECT_TRUE(recognised) << "the consumer stays marked cancelled";
}

TEST(AsyncGeneratorTest, ItemYieldedInTheSamePassAsTheCancellationIsNotDelivered) {
  asio::io_context io;
  Log log;
  auto go = std::make_shared<AsyncEvent>();
  auto stream = Ints::create([&log, go](Ints::Yield& out) -> asio::awaitable<void> {
    co_await go->wait();
    log.push_back("yielding");
    try {
      auto step = out.yield(1);
      co_await std::move(step);
    } catch (const StreamClosed&) {
      log.push_back("closed at the yield");
      throw;
    }
  });
  asio::cancellation_signal signal;
  auto consumer = [&]() -> asio::awaitable<void> {
    try {
      auto item = co_await stream.next();
      log.push_back(item ? "item delivered" : "end");
    } catch (const asio::system_error&) {
      log.push_back("next aborted");
    }
  };
  asio::co_spawn(io, consumer(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // Brings the consumer into next() and the body to its wait on the event, so that set() is what
  // releases the yield.
  io.poll();
  go->set();
  // Step until the body has yielded, before the consumer resumes.
  while (log.empty() && io.poll_one() > 0) {
  }
  // poll_one() runs a single handler at a time, so the loop above stops in the narrow gap where
  // the item has been yielded but the consumer has not resumed. A plain poll() would deliver the
  // item.
  ASSERT_EQ(log, (Log{"yielding"}));
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  // The item is discarded, and the body sees the close at its yield before the consumer sees the
  // abort.
  EXPECT_EQ(log, (Log{"yielding", "closed at the yield", "next aborted"}));
}

TEST(AsyncGeneratorTest, CancellationUnwindsNestedStreamsInnermostFirst) {
  asio::io_context io;
  Log log;
  // Shared because pull_inner is copied into the outer body, and each copy has to pull from the
  // same inner stream.
  auto inner = std::make_shared<Ints>(cancellable(log, "inner", [] { return sleep_for(1h); }));
  auto pull_inner = [inner]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await inner->next(), 0);
    // The cancellation travels down through outer.next() and this call to the inner sleep. The
    // error then comes back up here, into the outer body's handler, once the inner cleanup is
    // done.
    co_await inner->next();  // the inner body sleeps here
  };
  auto outer = cancellable(log, "outer", pull_inner);
  asio::cancellation_signal signal;
  auto consumer = [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await outer.next(), 0);
    try {
      co_await outer.next();
    } catch (const asio::system_error& error) {
      log.push_back(error.code() == asio::error::operation_aborted ? "outer next aborted" : "other");
    }
  };
  asio::co_spawn(io, consumer(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  io.run_for(5ms);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(log, (Log{"inner handler", "inner cleaned up", "outer handler", "outer cleaned up", "outer next aborted"}));
}

TEST(AsyncGeneratorTest, DroppedHandleAtAYieldRunsTheCleanupInTheBackground) {
  asio::io_context io;
  Log log;
  run(io, [&]() -> asio::awaitable<void> {
    {
      auto numbers = counting(log);
      EXPECT_EQ(co_await numbers.next(), 1);
    }
    // A destructor cannot await, so the close is left to the loop. run() keeps the loop going
    // after this coroutine ends, which is why "closed" appears only in the check after it.
    EXPECT_EQ(log, (Log{"start"})) << "destruction runs nothing inline";
  });
  EXPECT_EQ(log, (Log{"start", "closed"}));
}

TEST(AsyncGeneratorTest, HandleDroppedDuringAPendingCallLetsTheCallFinishThenCloses) {
  asio::io_context io;
  Log log;
  auto numbers = std::make_unique<Ints>(counting(log));
  std::optional<int> first;
  auto consumer = [&]() -> asio::awaitable<void> {
    // An awaitable runs nothing until it is awaited, so the handle is dropped before the body has
    // even started.
    auto pull = numbers->next();
    numbers.reset();  // the pending call holds the stream's state
    first = co_await std::move(pull);
  };
  asio::co_spawn(io, consumer(), asio::detached);
  io.run();
  EXPECT_EQ(first, 1);
  // The pending call still delivers 1. The body is then left at its yield with no handle to pull
  // it, so it is closed.
  EXPECT_EQ(log, (Log{"start", "closed"}));
}

TEST(AsyncGeneratorTest, DestroyingTheLoopWithSuspendedBodiesIsClean) {
  Log log;
  {
    asio::io_context io;
    // The log is declared outside this block because suspended bodies refer to it until the loop
    // destroys them.
    auto at_yield = std::make_shared<Ints>(counting(log));
    auto in_await = std::make_shared<Ints>(cancellable(log, "sleeper", [] { return sleep_for(1h); }));
    auto consumer = [at_yield, in_await]() -> asio::awaitable<void> {
      co_await at_yield->next();
      co_await in_await->next();
      // The previous call took the item 0; this one enters the one-hour sleep, while the other
      // stream stays suspended at its first yield.
      co_await in_await->next();  // pending when the loop goes
    };
    asio::co_spawn(io, consumer(), asio::detached);
    io.run_for(5ms);
  }
  // Locals are destroyed in reverse order, so the handles go before the loop. Nothing runs the
  // loop after that, so neither "closed" nor a "sleeper" entry can be logged.
  EXPECT_EQ(log, (Log{"start"})) << "no cleanup runs without the loop";
}

TEST(AsyncGeneratorTest, ASecondConcurrentCallThrowsAndTheFirstCompletes) {
  asio::io_context io;
  auto slow = Ints::create([](Ints::Yield& out) -> asio::awaitable<void> {
    // Keeps the consumer's call pending while the intruder, spawned right after it, makes its own.
    co_await sleep_for(2ms);
    auto step = out.yield(7);
    co_await std::move(step);
  });
  std::optional<int> first;
  std::string second;
  auto consumer = [&]() -> asio::awaitable<void> {
    first = co_await slow.next();
    co_await slow.close();
  };
  auto intruder = [&]() -> asio::awaitable<void> {
    try {
      co_await slow.next();
    } catch (const std::runtime_error& e) {
      second = e.what();
    }
  };
  asio::co_spawn(io, consumer(), asio::detached);
  asio::co_spawn(io, intruder(), asio::detached);
  io.run();
  // The rejected call must not disturb the first one, which still receives its item and can close
  // the stream afterwards.
  EXPECT_EQ(first, 7);
  // The text is compared exactly, so rewording the message in the generator also means changing it
  // here.
  EXPECT_EQ(second, "asynchronous generator is already running");
}

}  // namespace
}  // namespace quor_skill
