// Handles that outlive their io_context: a stream suspended at a yield, a
// task that was pending or had ended, a lock and an event, on the context's
// own executor and on a strand. Destroying, cancelling or closing such a handle afterwards must
// touch nothing of the destroyed context (ASan and TSan watch these).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/async_generator.hpp"
#include "support/async_mutex.hpp"
#include "quor_skill/support/task.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using Ints = AsyncGenerator<int>;

// Pending until its loop goes (on a timer of its executor, as any wait).
asio::awaitable<void> forever() {
  AsyncEvent never;
  auto waiting = never.wait();
  co_await std::move(waiting);
}

asio::awaitable<void> nothing() { co_return; }

// Yields 1 and 2, logging its start and its cleanup.
Ints logged(std::shared_ptr<Log> log) {
  return Ints::create([log](Ints::Yield& out) -> asio::awaitable<void> {
    log->push_back("start");
    try {
      auto first = out.yield(1);
      co_await std::move(first);
      auto second = out.yield(2);
      co_await std::move(second);
    } catch (const StreamClosed&) {
      log->push_back("closed");
      throw;
    }
  });
}

// Where the work of a case runs: the context's own executor, or a strand
// that nobody but the handle holds once the context is gone.
enum class On { CONTEXT, STRAND };

asio::any_io_executor executor_of(asio::io_context& io, On on) {
  if (on == On::STRAND) return asio::make_strand(io);
  return io.get_executor();
}

class OutlivedContextTest : public ::testing::TestWithParam<On> {};

INSTANTIATE_TEST_SUITE_P(Executors, OutlivedContextTest, ::testing::Values(On::CONTEXT, On::STRAND),
                         [](const auto& info) { return info.param == On::STRAND ? "Strand" : "Context"; });

TEST_P(OutlivedContextTest, StreamSuspendedAtAYieldIsDroppedOrClosedAfterItsContext) {
  for (bool close_first : {false, true}) {
    auto log = std::make_shared<Log>();
    std::optional<Ints> numbers;
    {
      asio::io_context io;
      numbers.emplace(logged(log));
      auto consumer = [](Ints* numbers) -> asio::awaitable<void> {
        auto pull = numbers->next();
        EXPECT_EQ(co_await std::move(pull), 1);
      };
      asio::co_spawn(executor_of(io, GetParam()), consumer(&*numbers), asio::detached);
      io.run_for(20ms);
      ASSERT_EQ(*log, (Log{"start"}));
    }
    if (close_first) {
      // The body went with its context: the stream has ended and a later
      // call on another loop finds nothing to do.
      asio::io_context other;
      std::optional<std::optional<int>> pulled;
      auto after = [](Ints* numbers, std::optional<std::optional<int>>* pulled) -> asio::awaitable<void> {
        auto pull = numbers->next();
        pulled->emplace(co_await std::move(pull));
        auto closing = numbers->close();
        co_await std::move(closing);
      };
      asio::co_spawn(other, after(&*numbers, &pulled), asio::detached);
      other.run();
      ASSERT_TRUE(pulled.has_value());
      EXPECT_EQ(*pulled, std::nullopt);
    }
    numbers.reset();
    EXPECT_EQ(*log, (Log{"start"})) << "no cleanup runs without the loop";
  }
}

TEST_P(OutlivedContextTest, TaskPendingWhenItsContextWentIsCancelledAndDestroyedSafely) {
  std::shared_ptr<Task<void>> started;
  std::shared_ptr<Task<void>> unstarted;
  std::shared_ptr<Task<void>> waiting;
  {
    asio::io_context io;
    const auto executor = executor_of(io, GetParam());
    started = spawn_task(executor, forever());
    waiting = spawn_task(executor, forever());
    // A done callback may hold objects of the context (here its timer).
    auto timer = std::make_shared<asio::steady_timer>(io);
    waiting->add_done_callback([timer](const std::shared_ptr<TaskBase>&) {});
    io.run_for(20ms);
    unstarted = spawn_task(executor, forever());
    ASSERT_TRUE(started->started());
    ASSERT_FALSE(unstarted->started());
  }
  for (const auto& task : {started, unstarted, waiting}) {
    EXPECT_FALSE(task->cancel()) << "nothing is left to cancel";
    EXPECT_FALSE(task->done());
    EXPECT_FALSE(task->executor()) << "the task no longer holds the context's executor";
    task->add_done_callback([](const std::shared_ptr<TaskBase>&) { ADD_FAILURE() << "never runs"; });
  }
  started.reset();
  unstarted.reset();
  waiting.reset();
}

TEST_P(OutlivedContextTest, FinishedTaskOutlivesItsContext) {
  std::shared_ptr<Task<void>> finished;
  {
    asio::io_context io;
    finished = spawn_task(executor_of(io, GetParam()), nothing());
    io.run();
    ASSERT_TRUE(finished->done());
  }
  EXPECT_FALSE(finished->cancel());
  EXPECT_NO_THROW(finished->result());
  finished->add_done_callback([](const std::shared_ptr<TaskBase>&) { ADD_FAILURE() << "never runs"; });
  finished.reset();
}

// A frame destroyed with the context may cancel a task in its destructor
// (RAII guards do): by then the task's own frame may be gone too.
TEST_P(OutlivedContextTest, TaskCancelledWhileItsContextIsDestroyed) {
  struct CancelOnExit {
    explicit CancelOnExit(std::shared_ptr<TaskBase> task) : task(std::move(task)) {}
    CancelOnExit(CancelOnExit&&) noexcept = default;
    std::shared_ptr<TaskBase> task;
    ~CancelOnExit() {
      if (task) task->cancel();
    }
  };
  {
    asio::io_context io;
    const auto executor = executor_of(io, GetParam());
    auto task = spawn_task(executor, forever());
    auto owner = [](CancelOnExit guard) -> asio::awaitable<void> {
      co_await forever();
      (void)guard;
    };
    asio::co_spawn(executor, owner(CancelOnExit(task)), asio::detached);
    io.run_for(20ms);
    ASSERT_TRUE(task->started());
  }
}

// The holder of a lock and a queued waiter, both destroyed with their loop
// in whichever order asio picks: the lock must end up free, and the event
// that the holder waited on must still be usable.
TEST_P(OutlivedContextTest, MutexAndEventOutliveTheLoopOfTheirHoldersAndWaiters) {
  AsyncMutex mutex;
  AsyncEvent release;
  {
    asio::io_context io;
    const auto executor = executor_of(io, GetParam());
    auto holder = [](AsyncMutex& mutex, AsyncEvent& release) -> asio::awaitable<void> {
      auto locking = mutex.lock();
      auto guard = co_await std::move(locking);
      auto waiting = release.wait();
      co_await std::move(waiting);
    };
    auto waiter = [](AsyncMutex& mutex) -> asio::awaitable<void> {
      auto locking = mutex.lock();
      auto guard = co_await std::move(locking);
    };
    asio::co_spawn(executor, holder(mutex, release), asio::detached);
    for (int i = 0; i < 3; ++i) asio::co_spawn(executor, waiter(mutex), asio::detached);
    io.run_for(20ms);
    ASSERT_TRUE(mutex.locked());
  }
  ASSERT_FALSE(mutex.locked()) << "a grant whose waiter went with the loop is passed on";
  release.set();
  asio::io_context other;
  bool locked_again = false;
  auto again = [](AsyncMutex& mutex, bool& locked_again) -> asio::awaitable<void> {
    auto locking = mutex.lock();
    auto guard = co_await std::move(locking);
    locked_again = true;
  };
  asio::co_spawn(other, again(mutex, locked_again), asio::detached);
  other.run();
  EXPECT_TRUE(locked_again);
}

}  // namespace
}  // namespace quor_skill
