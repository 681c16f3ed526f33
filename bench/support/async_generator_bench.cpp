// The cost per item of a stream whose body yields small values, pulled
// directly and through two nested streams (the run loop's stream inside the
// client's, which hands over two items per tool call).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "quor_skill/support/async_generator.hpp"

namespace {

using Ints = quor_skill::AsyncGenerator<int>;

Ints counting() {
  return Ints::create([](Ints::Yield& out) -> asio::awaitable<void> {
    for (int i = 0;; ++i) {
      auto step = out.yield(i);
      co_await std::move(step);
    }
  });
}

// Re-yields every item of `inner`.
Ints relay(Ints inner) {
  return Ints::create([inner = std::move(inner)](Ints::Yield& out) mutable -> asio::awaitable<void> {
    for (;;) {
      auto pull = inner.next();
      auto item = co_await std::move(pull);
      if (!item) co_return;
      auto step = out.yield(*item);
      co_await std::move(step);
    }
  });
}

asio::awaitable<void> consume(benchmark::State& state, Ints stream) {
  for (auto _ : state) {
    auto pull = stream.next();
    auto item = co_await std::move(pull);
    benchmark::DoNotOptimize(item);
  }
  co_await stream.close();
}

void run(benchmark::State& state, Ints stream) {
  asio::io_context io;
  asio::co_spawn(io, consume(state, std::move(stream)), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BM_GeneratorItemDirect(benchmark::State& state) { run(state, counting()); }
BENCHMARK(BM_GeneratorItemDirect);

void BM_GeneratorItemThroughTwoNested(benchmark::State& state) { run(state, relay(relay(counting()))); }
BENCHMARK(BM_GeneratorItemThroughTwoNested);

}  // namespace
