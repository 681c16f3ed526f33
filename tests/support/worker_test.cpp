#include "quor_skill/support/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quor_skill/support/fd_io.hpp"
#include "quor_skill/support/unique_fd.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;

// Outcome of a spawned coroutine, as seen by its completion handler.
struct Outcome {
  bool finished = false;
  bool aborted = false;
  std::string error;
  int value = 0;
};

template <typename Awaitable>
void spawn(asio::io_context& io, asio::cancellation_signal& signal, Awaitable a, Outcome& out) {
  asio::co_spawn(io, std::move(a),
                 asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, int v) {
                   out.finished = true;
                   out.value = v;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     out.aborted = err.code() == asio::error::operation_aborted;
                     out.error = err.what();
                   } catch (const std::exception& err) {
                     out.error = err.what();
                   }
                 }));
}

// Waits on the worker until `release` is set or a stop is requested.
void wait_for(std::stop_token stop, const std::atomic<bool>& release) {
  while (!release && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
}

TEST(WorkerTest, ReturnsTheValueAndRethrowsTheFailureUnchanged) {
  asio::io_context io;
  asio::cancellation_signal s1, s2;
  Outcome ok, failed;
  spawn(io, s1, run_in_thread_cancellable([](std::stop_token) { return 42; }), ok);
  spawn(io, s2, run_in_thread_cancellable([](std::stop_token) -> int { throw std::runtime_error("boom"); }),
        failed);
  io.run();
  EXPECT_TRUE(ok.finished);
  EXPECT_EQ(ok.value, 42);
  EXPECT_TRUE(ok.error.empty());
  EXPECT_EQ(failed.error, "boom");
  EXPECT_FALSE(failed.aborted);
}

TEST(WorkerTest, RunsOnAnotherThreadAndResumesOnTheLoopThread) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  auto body = [&]() -> asio::awaitable<int> {
    co_await run_in_thread_cancellable([&](std::stop_token) { worker_thread = std::this_thread::get_id(); });
    resumed_thread = std::this_thread::get_id();
    co_return 1;
  };
  spawn(io, signal, body(), out);
  io.run();
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(WorkerTest, CancellationBeforeStartNeverStartsAWorker) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> started = false;
  auto body = [&]() -> asio::awaitable<int> {
    // Wait until cancelled, then ask for work: it must not start.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
    }
    co_return co_await run_in_thread_cancellable([&](std::stop_token) {
      started = true;
      return 1;
    });
  };
  spawn(io, signal, body(), out);
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(started);
}

TEST(WorkerTest, CancellationWaitsForTheWorkerAndEndsWithOneCancellation) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> running = false, cleaned_up = false, never = false;
  bool cleaned_before_resume = false;
  auto body = [&]() -> asio::awaitable<int> {
    try {
      co_return co_await run_in_thread_cancellable([&](std::stop_token stop) {
        struct Cleanup {
          std::atomic<bool>& flag;
          ~Cleanup() {
            std::this_thread::sleep_for(20ms);
            flag = true;
          }
        } cleanup{cleaned_up};
        running = true;
        wait_for(stop, never);
        if (stop.stop_requested()) throw std::runtime_error("stopped");
        return 7;
      });
    } catch (...) {
      cleaned_before_resume = cleaned_up;
      throw;
    }
  };
  spawn(io, signal, body(), out);
  while (!running) io.run_for(1ms);
  signal.emit(asio::cancellation_type::terminal);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(out.aborted) << out.error;  // the worker's own failure is dropped
  EXPECT_TRUE(cleaned_before_resume);
}

TEST(WorkerTest, AFinishedValueIsDroppedWhenCancelledMeanwhile) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> running = false, release = false;
  spawn(io, signal, run_in_thread_cancellable([&](std::stop_token) {
          running = true;
          while (!release) std::this_thread::sleep_for(1ms);  // ignores the stop
          return 5;
        }),
        out);
  while (!running) io.run_for(1ms);
  signal.emit(asio::cancellation_type::terminal);
  release = true;
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(out.value, 0);
}

TEST(WorkerTest, DetachedCompletesAtOnceAndDropsTheLateResult) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> running = false, release = false, finished = false;
  spawn(io, signal, run_in_thread_detached([&](std::stop_token) {
          running = true;
          while (!release) std::this_thread::sleep_for(1ms);
          finished = true;
          return 5;
        }),
        out);
  while (!running) io.run_for(1ms);
  signal.emit(asio::cancellation_type::terminal);
  while (!out.finished) io.run_for(1ms);
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(finished);
  release = true;
  while (!finished) std::this_thread::sleep_for(1ms);
  io.restart();
  io.run();  // the late outcome arrives and is dropped
  EXPECT_EQ(out.value, 0);
}

TEST(WorkerTest, DestroyingTheContextStopsAndJoinsRunningWorkers) {
  std::atomic<bool> running = false, stopped = false, never = false;
  Outcome out;
  {
    asio::io_context io;
    asio::cancellation_signal signal;
    spawn(io, signal, run_in_thread_cancellable([&](std::stop_token stop) {
            running = true;
            wait_for(stop, never);
            stopped = stop.stop_requested();
            return 1;
          }),
          out);
    while (!running) io.run_for(1ms);
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(out.finished);
}

TEST(WorkerTest, JobsBeyondThePoolSizeQueue) {
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(2);
  std::atomic<int> active = 0, peak = 0;
  std::vector<Outcome> outs(6);
  std::vector<asio::cancellation_signal> signals(6);
  for (int i = 0; i < 6; ++i) {
    spawn(io, signals[i], run_in_thread_cancellable([&, i](std::stop_token) {
            int now = ++active;
            int seen = peak;
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --active;
            return i;
          }),
          outs[i]);
  }
  io.run();
  EXPECT_LE(peak, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outs[i].value, i);
}

// An idle thread takes one job only: a second job submitted before it wakes
// gets a thread of its own while the pool has room.
TEST(WorkerTest, JobsSubmittedTogetherRunTogetherWhenThePoolHasRoom) {
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(2);
  asio::cancellation_signal warm_signal;
  Outcome warm;
  spawn(io, warm_signal, run_in_thread_cancellable([](std::stop_token) { return 1; }), warm);
  io.run();
  std::this_thread::sleep_for(20ms);  // the warm-up thread is idle now
  io.restart();

  std::atomic<int> started = 0;
  // Each job waits (bounded) until both are running; alone it gives up.
  auto meet = [&](std::stop_token) {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (started < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return started == 2 ? 1 : 0;
  };
  asio::cancellation_signal s1, s2;
  Outcome first, second;
  spawn(io, s1, run_in_thread_cancellable(meet), first);
  spawn(io, s2, run_in_thread_cancellable(meet), second);
  io.run();
  EXPECT_EQ(first.value, 1);
  EXPECT_EQ(second.value, 1);
}

}  // namespace
}  // namespace quor_skill

namespace quor_skill {
namespace {

// The function and its captures travel by value through the bridge; owned
// state must arrive intact and be released exactly once.
TEST(WorkerTest, OwnedCapturesArriveIntactAndAreReleasedOnce) {
  asio::io_context io;
  auto owned = std::make_shared<std::string>("payload");
  std::weak_ptr<std::string> watch = owned;
  std::size_t seen = 0;
  auto body = [&](std::shared_ptr<std::string> owned) -> asio::awaitable<int> {
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto work = [owned, text = std::string(64, 'x')](std::stop_token) { return owned->size() + text.size(); };
    seen = co_await run_in_thread_cancellable(std::move(work));
    co_return 0;
  };
  asio::co_spawn(io, body(std::move(owned)), asio::detached);
  io.run();
  EXPECT_EQ(seen, 7u + 64u);
  EXPECT_TRUE(watch.expired());
}

// A job may own what cannot be copied: a descriptor travels into the worker
// and is closed there, once.
TEST(WorkerTest, AcceptsAJobThatOwnsADescriptor) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  std::string received;
  auto body = [&](UniqueFd write_end) -> asio::awaitable<void> {
    auto work = [fd = std::move(write_end)](std::stop_token) mutable {
      write_all(fd.get(), "sent");
      fd.close();
    };
    co_await run_in_thread_cancellable(std::move(work));
    received = read_to_end(read_end.get());
  };
  asio::co_spawn(io, body(UniqueFd(fds[1])), asio::detached);
  io.run();
  EXPECT_EQ(received, "sent");
}

}  // namespace
}  // namespace quor_skill
