/*
 * Exercises tasks on an io_context run by one thread: when a body first runs, how it ends, what
 * keeps it alive, when done callbacks run, and how the waiting functions treat the tasks they
 * watch. Work advances in turns of the loop, so a test puts yield_once() inside a coroutine, or
 * io.poll() outside one, where a turn is needed, and checks the state around it. AsyncEvent gates
 * hold a body at a known point until the test opens them. A lambda coroutine reads its captures
 * through the lambda object, which must therefore live until the coroutine ends.
 */
#include "quor_skill/support/task.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quor_skill/support/async_event.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;
using Tasks = std::vector<std::shared_ptr<TaskBase>>;

// Sleeps on a real timer; a long sleep ends only by cancellation.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The count shows whether the body was entered. It is held by reference, so the caller's variable
// has to outlive the task.
asio::awaitable<int> counted(int& steps, int value) {
  ++steps;
  co_return value;
}

asio::awaitable<int> failing() {
  // The co_return below makes this function a coroutine, so the exception is thrown when the body
  // runs and not when failing() is called.
  throw std::runtime_error("body failed");
  co_return 0;
}

// Waits for `gate`, then returns `value`.
asio::awaitable<int> gated(std::shared_ptr<AsyncEvent> gate, int value) {
  // The shared_ptr parameter lives in the coroutine frame and keeps the event alive during the
  // wait.
  co_await gate->wait();
  co_return value;
}

// Runs `body` as a plain coroutine on `io` until the loop runs out of work.
template <class Body>
void run(asio::io_context& io, Body body) {
  std::exception_ptr error;
  // The callable itself is handed over, not its awaitable: co_spawn keeps it while the coroutine
  // runs, so the captures stay valid.
  asio::co_spawn(io, std::move(body), [&error](std::exception_ptr e) { error = e; });
  io.run();
  // run() leaves the context stopped once work runs out, and restart() makes it usable again. This
  // comes before the rethrow so that it also happens after a failure.
  io.restart();
  if (error) std::rethrow_exception(error);
}

// False when the call throws nothing or a system_error with another code; other exception types
// pass through to the test.
bool is_aborted(const std::function<void()>& call) {
  try {
    call();
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

TEST(TaskTest, BodyStartsOnTheNextLoopTurnAndEndsWithItsValue) {
  asio::io_context io;
  int steps = 0;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn_task(ex, counted(steps, 7));
    EXPECT_EQ(steps, 0) << "spawn_task from a coroutine must not run the body inline";
    EXPECT_FALSE(task->started());
    EXPECT_THROW(task->result(), std::logic_error);
    // The body was queued by spawn_task, so it gets its turn before this coroutine resumes.
    co_await yield_once();
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(task->started());
    EXPECT_TRUE(task->done()) << "done in the body's own frame, before any posted callback";
    EXPECT_FALSE(task->cancelled());
    EXPECT_EQ(task->result(), 7);
    EXPECT_FALSE(task->cancel()) << "cancel() does nothing once done";
    // Reading the result twice shows that result() does not use it up and that the late cancel()
    // left it alone.
    EXPECT_EQ(task->result(), 7);
  });
}

TEST(TaskTest, SpawnFromAPlainHandlerAlsoDefersTheBody) {
  asio::io_context io;
  int steps = 0;
  std::shared_ptr<Task<int>> task;
  asio::post(io, [&] {
    task = spawn_task(io.get_executor(), counted(steps, 1));
    EXPECT_EQ(steps, 0);
  });
  io.run();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(task->result(), 1);
}

TEST(TaskTest, CancelledBeforeItsFirstTurnNeverEntersTheBody) {
  asio::io_context io;
  int steps = 0;
  auto task = spawn_task(io.get_executor(), counted(steps, 1));
  // The loop has not run yet, so the request arrives before the body's first turn.
  EXPECT_TRUE(task->cancel());
  io.run();
  EXPECT_EQ(steps, 0);
  EXPECT_FALSE(task->started());
  EXPECT_TRUE(task->done());
  EXPECT_TRUE(task->cancelled());
  EXPECT_TRUE(is_aborted([&] { task->result(); }));
}

TEST(TaskTest, RunningTaskSeesCancellationAtItsPendingAwaitAndIsDoneAfterOneYield) {
  asio::io_context io;
  bool saw_abort = false;
  auto body = [&saw_abort]() -> asio::awaitable<void> {
    try {
      co_await sleep_for(1h);
    } catch (const asio::system_error& e) {
      saw_abort = e.code() == asio::error::operation_aborted;
      // Rethrowing lets the abort leave the body, and the task then counts as cancelled.
      throw;
    }
  };
  run(io, [&]() -> asio::awaitable<void> {
    auto task = spawn_task(co_await asio::this_coro::executor, body());
    // This turn brings the body to its sleep. Without it, cancel() would meet a task that has not
    // started, which is the case tested above.
    co_await yield_once();
    EXPECT_TRUE(task->started());
    EXPECT_TRUE(task->cancel());
    EXPECT_FALSE(task->done()) << "cancel() runs nothing of the task inline";
    co_await yield_once();
    EXPECT_TRUE(saw_abort);
    EXPECT_TRUE(task->done());
    EXPECT_TRUE(task->cancelled());
    EXPECT_TRUE(is_aborted([&] { task->result(); }));
  });
}

TEST(TaskTest, FailureIsTheResultAndIsNotCancellation) {
  asio::io_context io;
  auto task = spawn_task(io.get_executor(), failing());
  io.run();
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(task->cancelled());
  try {
    task->result();
    ADD_FAILURE() << "result() should rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
}

TEST(TaskTest, EmptyBodyEndsTheTaskWithTypeError) {
  asio::io_context io;
  // A default-constructed awaitable holds no coroutine to run.
  auto task = spawn_task(io.get_executor(), asio::awaitable<int>{});
  io.run();
  EXPECT_TRUE(task->done());
  EXPECT_FALSE(task->cancelled());
  EXPECT_THROW(task->result(), TypeError);
}

TEST(TaskTest, AbortedBodyWithoutCancelIsAFailureNotACancellation) {
  asio::io_context io;
  auto body = []() -> asio::awaitable<void> {
    throw asio::system_error(asio::error::operation_aborted);  // an internal abort, say a closed socket
    co_return;
  };
  auto task = spawn_task(io.get_executor(), body());
  io.run();
  EXPECT_TRUE(task->done());
  // The error code is the same as after cancel(), but nobody asked for cancellation, so the code
  // alone must not make the task count as cancelled.
  EXPECT_FALSE(task->cancelled());
  EXPECT_TRUE(is_aborted([&] { task->result(); }));
}

TEST(TaskTest, DroppedTaskKeepsRunning) {
  asio::io_context io;
  auto gate = std::make_shared<AsyncEvent>();
  auto reached = std::make_shared<int>(0);
  // Gate and counter are parameters rather than captures, so the frame owns its copies after this
  // scope ends.
  auto body = [](std::shared_ptr<AsyncEvent> gate, std::shared_ptr<int> reached) -> asio::awaitable<void> {
    co_await gate->wait();
    ++*reached;
  };
  std::weak_ptr<TaskBase> watch;
  bool waited = false;
  {
    auto task = spawn_task(io.get_executor(), body(gate, reached));
    watch = task;
    // A wait made from a handle outlives the handle.
    auto waiter = [](asio::awaitable<void> wait, bool& waited) -> asio::awaitable<void> {
      co_await std::move(wait);
      waited = true;
    };
    // wait() is called while the handle exists, and the awaitable it returns is moved into the
    // waiter's frame.
    asio::co_spawn(io, waiter(task->wait(), waited), asio::detached);
  }
  // poll() runs what is ready without blocking, which leaves the body at its gate and the waiter
  // waiting after the handle is gone.
  io.poll();
  EXPECT_FALSE(watch.expired()) << "the running task holds itself";
  gate->set();
  io.run();
  EXPECT_EQ(*reached, 1);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(watch.expired()) << "its outcome is dropped once it ends";
}

TEST(TaskTest, DestroyingTheLoopWithPendingTasksIsClean) {
  std::shared_ptr<Task<void>> held;
  {
    asio::io_context io;
    held = spawn_task(io.get_executor(), sleep_for(1h));
    spawn_task(io.get_executor(), sleep_for(1h));
    auto never_started = spawn_task(io.get_executor(), sleep_for(1h));
    // Gives the three tasks above their turn, so they are asleep when io is destroyed; the one
    // spawned below gets no turn at all.
    io.run_for(1ms);
    (void)spawn_task(io.get_executor(), sleep_for(1h));
  }
  EXPECT_FALSE(held->done());
}

TEST(TaskTest, DoneCallbacksArePostedAfterTheEndOnTheTasksExecutor) {
  asio::io_context io;
  auto gate = std::make_shared<AsyncEvent>();
  auto task = spawn_task(io.get_executor(), gated(gate, 3));
  std::vector<std::string> log;
  task->add_done_callback([&](const std::shared_ptr<TaskBase>& ended) {
    EXPECT_EQ(ended, task);
    EXPECT_TRUE(ended->done());
    EXPECT_TRUE(io.get_executor().running_in_this_thread());
    log.push_back("first");
  });
  task->add_done_callback([&](const std::shared_ptr<TaskBase>&) { log.push_back("second"); });
  io.poll();
  // The task is still at its gate, so no callback is due yet.
  EXPECT_TRUE(log.empty());

  // Cancel ends the task, but its callbacks never run inside cancel().
  task->cancel();
  EXPECT_TRUE(log.empty());
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

  // A callback added after the end is posted too, not run inline.
  task->add_done_callback([&](const std::shared_ptr<TaskBase>&) { log.push_back("late"); });
  EXPECT_EQ(log.size(), 2u);
  // The last poll ran out of work and stopped the context; without restart() the next poll would
  // return at once and the late callback would not run.
  io.restart();
  io.poll();
  EXPECT_EQ(log.back(), "late");
}

TEST(TaskTest, SpawnedBeforeYieldOnceTakesItsFirstStepFirst) {
  asio::io_context io;
  std::vector<std::string> log;
  auto body = [&log]() -> asio::awaitable<void> {
    log.push_back("task");
    co_return;
  };
  run(io, [&]() -> asio::awaitable<void> {
    auto task = spawn_task(co_await asio::this_coro::executor, body());
    co_await yield_once();
    log.push_back("yielder");
  });
  EXPECT_EQ(log, (std::vector<std::string>{"task", "yielder"}));
}

TEST(TaskTest, WaitCompletesAtOnceWhenDoneAndCancellingTheWaiterLeavesTheTask) {
  asio::io_context io;
  auto gate = std::make_shared<AsyncEvent>();
  auto task = spawn_task(io.get_executor(), gated(gate, 5));
  asio::cancellation_signal signal;
  bool wait_aborted = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    try {
      co_await task->wait();
    } catch (const asio::system_error& e) {
      wait_aborted = e.code() == asio::error::operation_aborted;
    }
  };
  // The slot belongs to the waiter's coroutine, so the signal reaches its wait and not the task.
  asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // The waiter must already be suspended in wait() when the signal is emitted.
  io.poll();
  // Coroutines started by co_spawn react by default to terminal cancellation, so a weaker type
  // would be filtered out.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(wait_aborted);
  EXPECT_FALSE(task->done());

  gate->set();
  io.poll();
  EXPECT_EQ(task->result(), 5);

  // Awaiting an ended task does not suspend: the loop is not needed.
  bool resumed = false;
  auto again = [&]() -> asio::awaitable<void> {
    co_await task->wait();
    resumed = true;
  };
  // Opening the gate let all work finish and the context stop, so it has to be restarted before
  // the next spawn can run.
  io.restart();
  asio::co_spawn(io, again(), [](std::exception_ptr) {});
  // run_one() executes a single handler. If the wait suspended, its resumption would need another
  // one and resumed would still be false.
  io.run_one();  // the spawn itself
  EXPECT_TRUE(resumed);
}

TEST(TaskTest, WaitFirstReturnsEveryTaskEndedAtWakeUp) {
  asio::io_context io;
  auto gate = std::make_shared<AsyncEvent>();
  auto slow_gate = std::make_shared<AsyncEvent>();
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = spawn_task(ex, gated(gate, 1));
    auto b = spawn_task(ex, gated(gate, 2));
    auto slow = spawn_task(ex, gated(slow_gate, 3));
    Tasks racers{a, b, slow};
    auto release = [&gate]() -> asio::awaitable<void> {
      gate->set();
      co_return;
    };
    asio::co_spawn(ex, release(), asio::detached);
    auto race = wait_first(racers, std::nullopt);
    Tasks ended = co_await std::move(race);
    // One set() releases both bodies, and the result names both in the order of racers, not just
    // the one that ended first.
    EXPECT_EQ(ended, (Tasks{a, b}));
    EXPECT_FALSE(slow->done()) << "wait_first cancels nothing";
    // The slow task has to be let go, since this coroutine waits for it next.
    slow_gate->set();
    co_await slow->wait();
    EXPECT_EQ(slow->result(), 3);
  });
}

TEST(TaskTest, WaitFirstTimesOutWithNothingAndTheTasksGoOn) {
  asio::io_context io;
  auto gate = std::make_shared<AsyncEvent>();
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn_task(ex, gated(gate, 4));
    Tasks racers{task};
    auto short_race = wait_first(racers, 0.001);
    EXPECT_TRUE((co_await std::move(short_race)).empty());
    auto zero_race = wait_first(racers, 0.0);
    EXPECT_TRUE((co_await std::move(zero_race)).empty());
    // NaN compares false with everything, so it must not turn into an endless wait: the gate is
    // still closed and nothing else would end this race.
    auto nan_race = wait_first(racers, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE((co_await std::move(nan_race)).empty());
    EXPECT_FALSE(task->done());
    gate->set();
    // Huge timeouts saturate to "never" instead of overflowing into the past.
    for (double seconds : {1e300, std::numeric_limits<double>::infinity(), 9.3e9}) {
      auto race = wait_first(racers, seconds);
      Tasks ended = co_await std::move(race);
      EXPECT_EQ(ended, racers) << seconds;
    }
    EXPECT_EQ(task->result(), 4);
  });
}

TEST(TaskTest, WaitFirstWithZeroTimeoutFindsAChildThatEndsOnItsCancellation) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn_task(ex, sleep_for(1h));
    // Lets the child reach its sleep, so that cancel() acts on a pending wait.
    co_await yield_once();
    child->cancel();
    Tasks racers{child};
    // No turn passes between cancel() and this call. Even with a zero timeout, wait_first has to
    // let the child take in its abort before it collects the ended tasks.
    auto drain = wait_first(racers, 0.0);
    Tasks ended = co_await std::move(drain);
    EXPECT_EQ(ended, racers);
    EXPECT_TRUE(child->cancelled());
  });
}

TEST(TaskTest, CancellingTheWaiterOfWaitFirstOrWaitAllSettledLeavesTheTasks) {
  for (const bool all_settled : {false, true}) {
    SCOPED_TRACE(all_settled ? "wait_all_settled" : "wait_first");
    asio::io_context io;
    auto gate = std::make_shared<AsyncEvent>();
    auto task = spawn_task(io.get_executor(), gated(gate, 6));
    asio::cancellation_signal signal;
    bool wait_aborted = false;
    auto waiter = [&]() -> asio::awaitable<void> {
      Tasks racers{task};
      try {
        if (all_settled) {
          auto settle = wait_all_settled(racers);
          co_await std::move(settle);
        } else {
          // An hour is far longer than the test, so the signal is what ends this wait.
          auto race = wait_first(racers, 3600.0);
          co_await std::move(race);
        }
      } catch (const asio::system_error& e) {
        wait_aborted = e.code() == asio::error::operation_aborted;
      }
    };
    asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(wait_aborted);
    EXPECT_FALSE(task->done());
    // Opening the gate shows that the task still runs to its normal value after its waiter was
    // cancelled.
    gate->set();
    io.run();
    EXPECT_EQ(task->result(), 6);
  }
}

TEST(TaskTest, WaitAllSettledWaitsForEveryOutcome) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fails = spawn_task(ex, failing());
    auto sleeps = spawn_task(ex, sleep_for(1ms));
    auto cancelled = spawn_task(ex, sleep_for(1h));
    // Cancelled before its first turn, this task never begins its hour of sleep.
    cancelled->cancel();
    Tasks all{fails, sleeps, cancelled};
    auto settle = wait_all_settled(all);
    // Failure, normal end and cancellation are all in the set, yet the wait itself returns
    // normally; each outcome stays in its task.
    co_await std::move(settle);
    for (const auto& task : all) EXPECT_TRUE(task->done());
    EXPECT_TRUE(cancelled->cancelled());
  });
}

TEST(TaskTest, WaitFirstRefusesAnEmptySet) {
  asio::io_context io;
  // Whether the refusal comes from the call or from the await, it leaves the coroutine and run()
  // rethrows it here.
  EXPECT_THROW(run(io,
                   []() -> asio::awaitable<void> {
                     auto race = wait_first({}, 1.0);
                     co_await std::move(race);
                   }),
               std::invalid_argument);
}

}  // namespace
}  // namespace quor_skill
