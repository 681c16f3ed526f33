/*
 * Exercises the bridge that runs a function on a pool thread and brings its result or failure back
 * to the asio side. Most cases wrap the function in a small coroutine, start it with a
 * cancellation signal attached and let the completion handler fill an outcome record that is
 * checked afterwards. Gates fix the order of events between the test's thread, which also runs the
 * io_context, and the worker. The usual sequence is to spawn, poll so that the job is submitted,
 * wait until the worker reports in, emit the signal, then run the context to its end. Handlers and
 * workers hold references to signals, gates and outcomes, so these must outlive the jobs.
 */
#include "support/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"
#include "support/worker_internal.hpp"

namespace quor_skill {
namespace {

using namespace std::chrono_literals;

// A one-way gate between threads: `wait` blocks until `open`, or until the
// given stop is requested.
class Gate {
 public:
  void open() {
    {
      // The flag changes under the mutex so that a waiter cannot find it false and then miss the
      // notification before it sleeps.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Ignores stops, so it suits the test thread and jobs that must outlast a cancellation. It
  // blocks forever if nobody opens the gate.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns whether the gate opened (false: stopped first).
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The result is the predicate's last value, so a gate that is already open gives true even
    // when a stop has been requested too.
    return cv_.wait(lock, stop, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  bool open_ = false;
};

// Outcome of a spawned coroutine, as seen by its completion handler.
struct Outcome {
  // A count rather than a flag, so that a handler called twice shows up as 2.
  int completions = 0;
  bool aborted = false;
  std::string error;
  int value = 0;
};

// Starts the coroutine and records how it ends. A slot holds one handler at a time, so each call
// needs its own signal.
template <typename Awaitable>
void spawn(asio::io_context& io, asio::cancellation_signal& signal, Awaitable a, Outcome& out) {
  asio::co_spawn(io, std::move(a),
                 asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, int v) {
                   ++out.completions;
                   // Stored before the error check: on failure co_spawn passes a default int, so a
                   // failed call leaves 0 here.
                   out.value = v;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     // The system_error handler must precede the std::exception one, its base
                     // class, or the code would be lost and aborted would stay false.
                     out.aborted = err.code() == asio::error::operation_aborted;
                     out.error = err.what();
                   } catch (const std::exception& err) {
                     out.error = err.what();
                   }
                 }));
}

// Takes the function by value, so the coroutine frame owns it and its captures survive the
// caller's temporary lambda.
template <typename Fn>
asio::awaitable<int> cancellable(Fn fn) {
  auto op = run_in_thread_cancellable(std::move(fn));
  co_return co_await std::move(op);
}

// Same shape for the variant whose cancelled caller does not wait for a running function. What the
// function captured by reference must therefore outlive the worker's run, not just the call.
template <typename Fn>
asio::awaitable<int> detached(Fn fn) {
  auto op = run_in_thread_detached(std::move(fn));
  co_return co_await std::move(op);
}

TEST(WorkerTest, ReturnsTheValueAndRethrowsTheFailureUnchanged) {
  asio::io_context io;
  asio::cancellation_signal s1, s2;
  Outcome ok, failed;
  spawn(io, s1, cancellable([](std::stop_token) { return 42; }), ok);
  spawn(io, s2, cancellable([](std::stop_token) -> int { throw std::runtime_error("boom"); }), failed);
  io.run();
  EXPECT_EQ(ok.completions, 1);
  EXPECT_EQ(ok.value, 42);
  EXPECT_TRUE(ok.error.empty());
  EXPECT_EQ(failed.error, "boom");
  EXPECT_FALSE(failed.aborted);
}

TEST(WorkerTest, RunsOnAnotherThreadAndResumesOnTheLoopThread) {
  asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [&](std::stop_token) { worker_thread = std::this_thread::get_id(); };
    co_await run_in_thread_cancellable(std::move(work));
    resumed_thread = std::this_thread::get_id();
  };
  // The closure stays a named local because the coroutine reaches its captures through it until
  // run returns.
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(WorkerTest, ACoroutineAlreadyCancelledQueuesNoJob) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> started = false;
  auto body = [&]() -> asio::awaitable<int> {
    // The long timer only gives the coroutine a place to be cancelled; the test never waits the
    // ten seconds.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
    }
    auto work = [&](std::stop_token) {
      started = true;
      return 1;
    };
    // The abort of the timer was swallowed, but the coroutine's cancellation state still holds the
    // request, so this co_await throws operation_aborted.
    co_return co_await run_in_thread_cancellable(std::move(work));
  };
  spawn(io, signal, body(), out);
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(started);
}

TEST(WorkerTest, CancellationWaitsForTheWorkerAndEndsWithOneCancellation) {
  Gate running, never;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  std::atomic<bool> cleaned_up = false;
  bool cleaned_before_resume = false;
  auto body = [&]() -> asio::awaitable<int> {
    auto work = [&](std::stop_token stop) -> int {
      // Its destructor runs while the exception below unwinds the function, which marks the moment
      // the worker's locals are gone.
      struct Cleanup {
        std::atomic<bool>& flag;
        ~Cleanup() { flag = true; }
      } cleanup{cleaned_up};
      running.open();
      never.wait(stop);
      throw std::runtime_error("stopped");
    };
    try {
      co_return co_await run_in_thread_cancellable(std::move(work));
    } catch (...) {
      // Sampled at the point of resumption: after run returns the flag could be true even if the
      // caller had resumed too early.
      cleaned_before_resume = cleaned_up;
      throw;
    }
  };
  spawn(io, signal, body(), out);
  io.poll();
  // Without this wait the signal could reach a job that has not started, and the cleanup flag
  // would never be set.
  running.wait();
  signal.emit(asio::cancellation_type::terminal);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(out.completions, 1);
  EXPECT_TRUE(out.aborted) << out.error;  // the worker's own failure is dropped
  EXPECT_TRUE(cleaned_before_resume);
}

TEST(WorkerTest, AFinishedValueIsDroppedWhenCancelledMeanwhile) {
  Gate running, release;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  spawn(io, signal, cancellable([&](std::stop_token) {
          running.open();
          release.wait();  // ignores the stop
          return 5;
        }),
        out);
  io.poll();
  running.wait();
  signal.emit(asio::cancellation_type::terminal);
  // Opened only after the signal, so the 5 is returned when cancellation has already been
  // requested.
  release.open();
  io.run();
  EXPECT_TRUE(out.aborted);
  EXPECT_EQ(out.value, 0);
}

TEST(WorkerTest, DetachedCompletesAtOnceAndDropsTheLateResult) {
  Gate running, release, finished;
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  spawn(io, signal, detached([&](std::stop_token) {
          running.open();
          release.wait();
          finished.open();
          return 5;
        }),
        out);
  io.poll();
  running.wait();
  signal.emit(asio::cancellation_type::terminal);
  while (out.completions == 0) io.run_one();
  EXPECT_TRUE(out.aborted);
  // A closed gate here shows that the caller completed while the function was still blocked on
  // release, so release must be opened after this check.
  EXPECT_FALSE(finished.is_open());
  release.open();
  io.run();  // the late outcome arrives and is dropped
  EXPECT_EQ(out.completions, 1);
  EXPECT_EQ(out.value, 0);
}

// With one thread busy, a queued job that is cancelled never runs, in either
// variant, and its caller does not wait for the busy job.
TEST(WorkerTest, ACancelledQueuedJobNeverRunsAndItsCallerCompletesAtOnce) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "cancellable");
    Gate busy_running, release;
    std::atomic<bool> queued_ran = false;
    asio::io_context io;
    // One thread forces the second job to queue behind the first, which holds that thread until
    // release opens.
    asio::use_service<WorkerPool>(io).set_max_threads(1);
    asio::cancellation_signal busy_signal, queued_signal;
    Outcome busy, queued;
    spawn(io, busy_signal, cancellable([&](std::stop_token) {
            busy_running.open();
            release.wait();
            return 1;
          }),
          busy);
    auto never = [&](std::stop_token) {
      queued_ran = true;
      return 2;
    };
    if (detach) {
      spawn(io, queued_signal, detached(never), queued);
    } else {
      spawn(io, queued_signal, cancellable(never), queued);
    }
    io.poll();
    busy_running.wait();
    // From here the loop is stepped with run_one until the queued call completes; a plain run
    // would block, since the busy job cannot end before release opens.
    queued_signal.emit(asio::cancellation_type::terminal);
    while (queued.completions == 0) io.run_one();
    EXPECT_TRUE(queued.aborted);
    EXPECT_EQ(busy.completions, 0) << "the busy job is still running";
    release.open();
    io.run();
    EXPECT_EQ(busy.value, 1);
    // Checked after the thread became free and the context ran dry, when a job left in the queue
    // would have had its chance to run.
    EXPECT_FALSE(queued_ran);
  }
}

// A thread that cannot start fails the call and leaves no job behind that a
// later thread would run.
TEST(WorkerTest, AThreadThatCannotStartLeavesNoJobBehind) {
  asio::io_context io;
  auto& pool = asio::use_service<WorkerPool>(io);
  // Replaces thread creation with a function that throws the error std::thread reports when the
  // system is out of threads.
  detail::WorkerPoolAccess::set_thread_starter(pool, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  asio::cancellation_signal s1, s2;
  Outcome refused, later;
  std::atomic<int> ghost_runs = 0;
  spawn(io, s1, cancellable([&](std::stop_token) { return ++ghost_runs; }), refused);
  io.run();
  EXPECT_EQ(refused.completions, 1);
  EXPECT_NE(refused.error.find("Resource temporarily unavailable"), std::string::npos) << refused.error;

  detail::WorkerPoolAccess::set_thread_starter(pool, [](std::function<void()> body) { return std::thread(body); });
  // A context that ran out of work counts as stopped, and without restart the next run would
  // return at once.
  io.restart();
  spawn(io, s2, cancellable([](std::stop_token) { return 7; }), later);
  io.run();
  EXPECT_EQ(later.value, 7);
  // A ghost job would have run on the new thread before the later one.
  EXPECT_EQ(ghost_runs, 0);
  EXPECT_EQ(refused.completions, 1);
}

TEST(WorkerTest, DestroyingTheContextStopsAndJoinsRunningWorkers) {
  std::atomic<bool> stopped = false;
  Outcome out;
  Gate running, never;
  asio::cancellation_signal signal;
  {
    asio::io_context io;
    spawn(io, signal, cancellable([&](std::stop_token stop) {
            running.open();
            // The gate is never opened, so the wait returns false on the stop request and the flag
            // becomes true.
            stopped = !never.wait(stop);
            return 1;
          }),
          out);
    io.poll();
    running.wait();
  }
  EXPECT_TRUE(stopped);
  // The context is only polled before it is destroyed, so the pending handler is discarded and not
  // called.
  EXPECT_EQ(out.completions, 0);
}

TEST(WorkerTest, JobsBeyondThePoolSizeQueue) {
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(2);
  std::atomic<int> active = 0, peak = 0;
  std::vector<Outcome> outs(6);
  // Both vectors get their full size up front because handlers and slots refer to their elements,
  // which must not move.
  std::vector<asio::cancellation_signal> signals(6);
  for (int i = 0; i < 6; ++i) {
    spawn(io, signals[i], cancellable([&, i](std::stop_token) {
            int now = ++active;
            int seen = peak;
            // Raises the peak without a lock. A failed exchange reloads seen: with now 2 and seen
            // 1, if another thread stores 2 first, seen becomes 2 and the loop ends.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --active;
            return i;
          }),
          outs[i]);
  }
  io.run();
  // Only an upper bound, since the jobs are short and may happen not to overlap at all.
  EXPECT_LE(peak, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outs[i].value, i);
}

// An idle thread takes one job only: a second job submitted before it wakes
// gets a thread of its own while the pool has room.
TEST(WorkerTest, JobsSubmittedTogetherRunTogetherWhenThePoolHasRoom) {
  Gate both;
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(2);
  asio::cancellation_signal warm_signal;
  Outcome warm;
  // The warm-up job leaves the pool with an idle thread before the two jobs that must overlap are
  // submitted.
  spawn(io, warm_signal, cancellable([](std::stop_token) { return 1; }), warm);
  io.run();
  io.restart();

  std::atomic<int> started = 0;
  // Each job waits until both are running; a job left alone would block the
  // test, so the second to start opens the gate.
  auto meet = [&](std::stop_token) {
    if (++started == 2) both.open();
    both.wait();
    return 1;
  };
  asio::cancellation_signal s1, s2;
  Outcome first, second;
  spawn(io, s1, cancellable(meet), first);
  spawn(io, s2, cancellable(meet), second);
  io.run();
  EXPECT_EQ(first.value, 1);
  EXPECT_EQ(second.value, 1);
}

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
  // The test gives up its own reference here, so the weak pointer expires only if the coroutine
  // and the bridge have released theirs.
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
    // The lambda is mutable because closing changes the captured descriptor.
    auto work = [fd = std::move(write_end)](std::stop_token) mutable {
      write_all(fd.get(), "sent");
      // Closing the write end lets the reader see end of file. The four bytes fit in the pipe's
      // buffer, so the write does not need a reader yet.
      fd.close();
    };
    co_await run_in_thread_cancellable(std::move(work));
    received = read_to_end(read_end.get());
  };
  asio::co_spawn(io, body(UniqueFd(fds[1])), asio::detached);
  io.run();
  EXPECT_EQ(received, "sent");
}

// The initiating function takes any completion token.
TEST(WorkerTest, TheInitiatorComposesWithDeferredAsTupleAndParallelGroups) {
  namespace ex = asio::experimental;
  asio::io_context io;
  std::vector<std::string> seen;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto fails = [](std::stop_token) -> int { throw std::runtime_error("no"); };
    // With deferred nothing starts here; the job is launched when the operation is later called
    // with a token.
    auto op = async_run_in_thread(executor, fails, ex::deferred);
    auto as_tuple = ex::as_tuple(asio::use_awaitable);
    // as_tuple delivers the exception as the first element and does not throw it, with a default
    // value of 0 beside it.
    auto [error, value] = co_await std::move(op)(as_tuple);
    seen.push_back(error ? "error, value " + std::to_string(value) : "no error");

    auto first = [](std::stop_token) { return 1; };
    auto second = [](std::stop_token) { return std::string("two"); };
    auto nothing = [](std::stop_token) {};
    auto group = ex::make_parallel_group(async_run_in_thread(executor, first, ex::deferred),
                                         async_run_in_thread(executor, second, ex::deferred),
                                         async_run_in_thread_detached(executor, nothing, ex::deferred));
    auto all = group.async_wait(ex::wait_for_all(), asio::use_awaitable);
    // The order array has one entry per operation, so its size is 3 whichever finishes first. The
    // void job contributes only its exception, hence no third value.
    auto [order, e1, v1, e2, v2, e3] = co_await std::move(all);
    seen.push_back(std::to_string(order.size()) + " " + std::to_string(v1) + " " + v2 +
                   (e1 || e2 || e3 ? " failed" : ""));
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"error, value 0", "3 1 two"}));
}

// A result that cannot be default-constructed arrives as an optional.
TEST(WorkerTest, AResultWithoutADefaultArrivesAsAnOptional) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  asio::io_context io;
  std::optional<NoDefault> got;
  // Starts as true so that a handler that is never called fails the test.
  bool had_error = true;
  // A failed call must still pass a second argument, and this type offers no default to pass, so
  // the handler takes an optional.
  async_run_in_thread(io.get_executor(), [](std::stop_token) { return NoDefault(3); },
                      [&](std::exception_ptr e, std::optional<NoDefault> v) {
                        had_error = e != nullptr;
                        got = std::move(v);
                      });
  io.run();
  EXPECT_FALSE(had_error);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 3);
}

}  // namespace
}  // namespace quor_skill
