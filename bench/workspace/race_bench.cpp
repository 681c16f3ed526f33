// The fixed cost every workspace primitive and every executor child pays: an
// instant task raced against a cancellation-token watcher and a timer, then
// the watcher cancelled.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/task.hpp"

namespace {

// Times batches of 100 races run one after another in a single coroutine on a reused io_context.
// All races share one token that is never set, so a watcher does not finish by itself and has to
// be cancelled after its race.
asio::awaitable<int> instant() { co_return 1; }

asio::awaitable<void> races(std::shared_ptr<quor_skill::AsyncEvent> token, int count, int* won) {
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto child = quor_skill::spawn_task(ex, instant());
    auto watcher = quor_skill::spawn_task(ex, token->wait());
    std::vector<std::shared_ptr<quor_skill::TaskBase>> racers{child, watcher};
    auto race = quor_skill::wait_first(racers, 20.0);
    auto ended = co_await std::move(race);
    // The watcher is cancelled but not awaited, so its unwinding may overlap the next race.
    watcher->cancel();
    // result() is read only after done() confirms that the child finished; each such race adds 1.
    if (!ended.empty() && child->done()) *won += child->result();
  }
}

void BM_RaceInstantTaskAgainstWatcherAndTimer(benchmark::State& state) {
  constexpr int PER_ITERATION = 100;
  asio::io_context io;
  auto token = std::make_shared<quor_skill::AsyncEvent>();
  int won = 0;
  for (auto _ : state) {
    asio::co_spawn(io, races(token, PER_ITERATION, &won), asio::detached);
    // Clears the stopped state left by the previous run(), which would otherwise return without
    // running the new batch.
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(won);
  state.SetItemsProcessed(state.iterations() * PER_ITERATION);
}
BENCHMARK(BM_RaceInstantTaskAgainstWatcherAndTimer);

}  // namespace
