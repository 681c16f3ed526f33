// Whether the compiler of this build reads thread-locals correctly in a
// coroutine that resumes on another thread. Clang 16 does not: it keeps the
// address of a thread-local computed before a suspension in the coroutine
// frame and uses it after resuming elsewhere. asio's per-thread call stack,
// through which its recycling allocator finds the thread's cache, is such a
// thread-local, so every coroutine on an io_context run by several threads
// then allocates and frees through another thread's cache and corrupts the
// heap. The library and its hosts must be built with a compiler that passes.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

using asio::detail::thread_context;

thread_local int marker = 0;

// Out of line, so that each call computes the address on its own thread.
[[gnu::noinline]] int* marker_here() { return &marker; }
[[gnu::noinline]] void* call_stack_here() { return thread_context::top_of_thread_call_stack(); }

struct Counts {
  std::atomic<int> resumed_elsewhere = 0;
  std::atomic<int> stale_marker = 0;
  std::atomic<int> stale_call_stack = 0;
};

// Enough resumptions on another thread to have checked something, and a
// bound for a machine so loaded that one thread runs nearly everything.
constexpr int ENOUGH_RESUMED_ELSEWHERE = 200;
constexpr auto AT_MOST = std::chrono::seconds(20);

// Reads both thread-locals before and after each hop through the strand,
// which any of the loop's threads may run next.
asio::awaitable<void> hop(Counts& counts, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  while (counts.resumed_elsewhere < ENOUGH_RESUMED_ELSEWHERE && std::chrono::steady_clock::now() < deadline) {
    int* before = &marker;
    co_await asio::post(executor, asio::use_awaitable);
    int* after = &marker;
    void* call_stack = thread_context::top_of_thread_call_stack();
    if (marker_here() != before) ++counts.resumed_elsewhere;
    if (after != marker_here()) ++counts.stale_marker;
    if (call_stack != call_stack_here()) ++counts.stale_call_stack;
  }
}

TEST(CoroutineThreadLocalTest, ACoroutineResumedOnAnotherThreadReadsThatThreadsLocals) {
  constexpr int THREADS = 4;
  asio::io_context io(THREADS);
  Counts counts;
  const auto deadline = std::chrono::steady_clock::now() + AT_MOST;
  for (int i = 0; i < 8; ++i) asio::co_spawn(asio::make_strand(io), hop(counts, deadline), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();

  ASSERT_GT(counts.resumed_elsewhere, 0) << "no coroutine resumed on another thread: nothing was checked";
  EXPECT_EQ(counts.stale_marker, 0) << "the compiler reuses a thread-local's address from before the suspension";
  EXPECT_EQ(counts.stale_call_stack, 0) << "asio's per-thread call stack was read from another thread";
}

}  // namespace
