// The fixed cost of one guarded child operation: an instant task raced
// against a cancellation-token watcher and a time budget, then the watcher
// cancelled and drained. Every workspace primitive and every executor child
// pays this once.
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <benchmark/benchmark.h>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/task.hpp"

namespace {

using quor_skill::TaskBase;

asio::awaitable<int> instant(int value) { co_return value; }

asio::awaitable<void> watch(std::shared_ptr<quor_skill::AsyncEvent> token) {
  auto wait = token->wait();
  co_await std::move(wait);
}

asio::awaitable<void> races(benchmark::State& state) {
  auto ex = co_await asio::this_coro::executor;
  auto token = std::make_shared<quor_skill::AsyncEvent>();
  for (auto _ : state) {
    auto operation = quor_skill::spawn_task(ex, instant(1));
    auto watcher = quor_skill::spawn_task(ex, watch(token));
    std::vector<std::shared_ptr<TaskBase>> racers{operation, watcher};
    auto race = quor_skill::wait_first(racers, 30.0);
    auto ended = co_await std::move(race);
    watcher->cancel();
    co_await watcher->wait();
    benchmark::DoNotOptimize(ended);
    benchmark::DoNotOptimize(operation->result());
  }
}

void BM_TaskRaceInstantAgainstWatcherAndTimer(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, races(state), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}
BENCHMARK(BM_TaskRaceInstantAgainstWatcherAndTimer);

}  // namespace
