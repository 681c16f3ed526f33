#include "support/async_mutex.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quor_skill/support/async_event.hpp"

namespace quor_skill {
namespace {

// A coroutine that takes the lock, logs, holds it until `release` is set and
// logs how its lock() ended.
struct Locker {
  std::shared_ptr<AsyncEvent> release = std::make_shared<AsyncEvent>();
  asio::cancellation_signal signal;
};

void spawn_locker(asio::io_context& io, AsyncMutex& mutex, Locker& locker, std::vector<std::string>& log,
                  std::string name) {
  auto body = [&mutex, &log, name, release = locker.release]() -> asio::awaitable<void> {
    try {
      AsyncMutex::Guard guard = co_await mutex.lock();
      log.push_back(name);
      co_await release->wait();
    } catch (const asio::system_error& e) {
      log.push_back(name + (e.code() == asio::error::operation_aborted ? ":aborted" : ":error"));
    }
  };
  // co_spawn keeps the function object, and so its captures, alive.
  asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(locker.signal.slot(), [](std::exception_ptr) {}));
}

TEST(AsyncMutexTest, WaitersAreServedInOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  std::vector<Locker> lockers(5);
  for (int i = 0; i < 5; ++i) spawn_locker(io, mutex, lockers[i], log, std::to_string(i));
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"0"}));
  // Releasing out of order changes nothing: only the holder's release counts.
  lockers[4].release->set();
  lockers[3].release->set();
  for (int i = 0; i < 3; ++i) {
    lockers[i].release->set();
    io.poll();
  }
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutexTest, UncontendedLockDoesNotSuspend) {
  asio::io_context io;
  AsyncMutex mutex;
  bool held = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    held = mutex.locked();
    auto moved = std::move(guard);
    EXPECT_FALSE(guard.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
  };
  asio::co_spawn(io, body(), [](std::exception_ptr) {});
  io.run_one();  // starting the coroutine is the only handler it needs
  EXPECT_TRUE(held);
  EXPECT_FALSE(mutex.locked());
}

// asio's standard completion tokens build a guard that owns nothing beside
// the exception of a lock() that failed; a real grant comes back holding.
TEST(AsyncMutexTest, LockWorksWithAsiosStandardCompletionTokens) {
  const AsyncMutex::Guard empty;
  EXPECT_FALSE(empty.owns_lock());
  asio::io_context io;
  AsyncMutex mutex;
  std::future<AsyncMutex::Guard> first = asio::co_spawn(io, mutex.lock(), asio::use_future);
  io.run();
  AsyncMutex::Guard guard = first.get();
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_TRUE(mutex.locked());
  guard = AsyncMutex::Guard();
  EXPECT_FALSE(mutex.locked()) << "assigning an empty guard unlocks";
}

TEST(AsyncMutexTest, CancelledWaiterNeverHoldsTheLockAndTheNextGetsIt) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  std::vector<Locker> lockers(3);
  for (int i = 0; i < 3; ++i) spawn_locker(io, mutex, lockers[i], log, std::to_string(i));
  io.poll();
  lockers[1].signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1:aborted"}));
  lockers[0].release->set();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1:aborted", "2"}));
  lockers[2].release->set();
  io.poll();
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutexTest, GrantCrossingCancellationPassesTheLockOn) {
  // Both orders: the grant queued before the cancellation, and after it.
  for (const bool grant_first : {true, false}) {
    SCOPED_TRACE(grant_first ? "grant first" : "cancellation first");
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    std::vector<Locker> lockers(3);
    for (int i = 0; i < 3; ++i) spawn_locker(io, mutex, lockers[i], log, std::to_string(i));
    io.poll();
    ASSERT_EQ(log, (std::vector<std::string>{"0"}));
    // Release the holder and cancel the first waiter within one handler, so
    // that neither resumes before both have happened.
    asio::post(io, [&] {
      if (grant_first) lockers[0].release->set();
      lockers[1].signal.emit(asio::cancellation_type::terminal);
      if (!grant_first) lockers[0].release->set();
    });
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"0", "1:aborted", "2"}));
    lockers[2].release->set();
    io.poll();
    EXPECT_FALSE(mutex.locked()) << "unlocked once every guard is gone";
  }
}

TEST(AsyncMutexTest, DestroyingTheLoopWithQueuedWaitersIsClean) {
  AsyncMutex mutex;
  std::vector<std::string> log;
  {
    asio::io_context io;
    std::vector<Locker> lockers(3);
    for (int i = 0; i < 3; ++i) spawn_locker(io, mutex, lockers[i], log, std::to_string(i));
    io.poll();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace quor_skill
