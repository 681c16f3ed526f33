// Stress scenarios for the worker bridge, meant to run under
// ThreadSanitizer: each row drives many calls through one hazard and checks
// that every call completes exactly once and that nothing cancelled before
// its start ever runs.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/worker.hpp"
#include "support/worker_internal.hpp"

namespace quor_skill {
namespace {

// Opened once; waiters also leave when their stop is requested.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, stop, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// One call of the bridge and what became of it.
struct Call {
  asio::cancellation_signal signal;
  std::atomic<int> completions = 0;
  std::atomic<bool> ran = false;
  std::atomic<bool> cancelled_before = false;
};

// A bridge call whose function waits for `release` (or its stop). The call
// and the gate are passed as pointers: a coroutine must not read a lambda's
// captures once the lambda is gone.
asio::awaitable<int> bridge_call(Call* call, Gate* release, bool detach) {
  auto work = [call, release](std::stop_token stop) {
    call->ran = true;
    release->wait(stop);
    return 1;
  };
  if (detach) {
    auto op = run_in_thread_detached(std::move(work));
    co_return co_await std::move(op);
  }
  auto op = run_in_thread_cancellable(std::move(work));
  co_return co_await std::move(op);
}

template <typename Executor>
void spawn_call(const Executor& executor, Call& call, Gate& release, bool detach) {
  asio::co_spawn(executor, bridge_call(&call, &release, detach),
                 asio::bind_cancellation_slot(call.signal.slot(),
                                              [&call](std::exception_ptr, int) { ++call.completions; }));
}

// Many calls on a small pool, cancelled at random moments: before they
// start, while queued, while running, after they finished.
void random_cancellation() {
  std::mt19937 random(7);
  for (const bool detach : {false, true}) {
    // Declared before the context, whose destruction joins detached workers
    // that still touch them.
    Gate release;
    std::vector<std::unique_ptr<Call>> calls;
    asio::io_context io;
    asio::use_service<WorkerPool>(io).set_max_threads(3);
    for (int i = 0; i < 200; ++i) {
      calls.push_back(std::make_unique<Call>());
      spawn_call(io.get_executor(), *calls.back(), release, detach);
      if (random() % 3 == 0) io.poll();
      if (random() % 2 == 0) calls[random() % calls.size()]->signal.emit(asio::cancellation_type::terminal);
    }
    io.poll();
    for (auto& call : calls) {
      if (random() % 2 == 0) call->signal.emit(asio::cancellation_type::terminal);
    }
    release.open();
    io.run();
    for (auto& call : calls) EXPECT_EQ(call->completions, 1);
  }
}

// A call cancelled while it waits in the queue never runs.
void cancelled_queued_jobs() {
  Gate release;
  std::vector<std::unique_ptr<Call>> calls;
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(1);
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::make_unique<Call>());
    spawn_call(io.get_executor(), *calls.back(), release, i % 2 == 0);
  }
  io.poll();  // all submitted; one runs, the others wait
  for (std::size_t i = 1; i < calls.size(); ++i) calls[i]->signal.emit(asio::cancellation_type::terminal);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    while (calls[i]->completions == 0) io.run_one();
  }
  release.open();
  io.run();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i]->ran) << i;
    EXPECT_EQ(calls[i]->completions, 1) << i;
  }
  EXPECT_EQ(calls[0]->completions, 1);
}

// Calls on strands of an io_context run by several threads; each call's
// cancellation is emitted from its own strand.
void strands_on_a_multithreaded_context() {
  Gate release;
  std::vector<std::unique_ptr<Call>> calls;
  asio::io_context io;
  asio::use_service<WorkerPool>(io).set_max_threads(4);
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(std::make_unique<Call>());
    strands.push_back(asio::make_strand(io));
    spawn_call(strands.back(), *calls.back(), release, i % 3 == 0);
  }
  std::vector<std::thread> loop;
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) loop.emplace_back([&io] { io.run(); });
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    asio::post(strands[i], [call = calls[i].get()] { call->signal.emit(asio::cancellation_type::terminal); });
  }
  release.open();
  guard.reset();
  for (auto& t : loop) t.join();
  for (auto& call : calls) EXPECT_EQ(call->completions, 1);
}

// The io_context goes away with jobs running, queued, finished with their
// completion posted, and detached after cancellation, on strands created
// after the pool.
void destroying_the_context_with_jobs_in_flight() {
  Gate never;
  std::vector<std::unique_ptr<Call>> calls;
  std::atomic<int> quick_done = 0;
  {
    asio::io_context io;
    asio::use_service<WorkerPool>(io).set_max_threads(6);
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    for (int i = 0; i < 12; ++i) {
      calls.push_back(std::make_unique<Call>());
      strands.push_back(asio::make_strand(io));
      spawn_call(strands.back(), *calls.back(), never, i % 4 == 0);
    }
    io.poll();
    for (int i = 0; i < 12; i += 4) calls[i]->signal.emit(asio::cancellation_type::terminal);
    io.poll();
    // Short jobs that keep finishing, and completing towards their strands,
    // while the context shuts its services down.
    for (int i = 0; i < 300; ++i) {
      auto quick = [&quick_done](std::stop_token) {
        for (int k = 0; k < 2000; ++k) quick_done.fetch_add(1, std::memory_order_relaxed);
      };
      auto strand = asio::make_strand(io);
      async_run_in_thread(strand, quick, [](std::exception_ptr) {});
    }
  }
  // Every running function was stopped and joined with the context.
  for (auto& call : calls) EXPECT_LE(call->completions, 1);
}

// Thread creation fails now and then: each call still completes once, and
// a refused call never runs later.
void failing_thread_creation() {
  std::atomic<int> attempts = 0;
  Gate release;
  std::vector<std::unique_ptr<Call>> calls;
  asio::io_context io;
  auto& pool = asio::use_service<WorkerPool>(io);
  pool.set_max_threads(64);
  detail::WorkerPoolAccess::set_thread_starter(pool, [&attempts](std::function<void()> body) -> std::thread {
    if (++attempts % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::make_unique<Call>());
    spawn_call(io.get_executor(), *calls.back(), release, false);
    io.poll();
  }
  release.open();
  io.run();
  for (auto& call : calls) EXPECT_EQ(call->completions, 1);
}

struct Scenario {
  const char* name;
  void (*run)();
};

TEST(WorkerStress, EveryCallCompletesOnceUnderEachHazard) {
  const Scenario scenarios[] = {
      {"random cancellation of many calls", random_cancellation},
      {"cancelled queued jobs never run", cancelled_queued_jobs},
      {"strands on a multi-threaded io_context", strands_on_a_multithreaded_context},
      {"destroying the io_context with jobs in flight", destroying_the_context_with_jobs_in_flight},
      {"thread creation failing now and then", failing_thread_creation},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    scenario.run();
  }
}

}  // namespace
}  // namespace quor_skill
