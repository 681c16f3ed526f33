// The fixed cost every model turn and tool call pays: one await_operation of
// an instant operation, without a token and racing a token's waiter.
#include <benchmark/benchmark.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "executor/engine/child_operations.hpp"
#include "quor_skill/support/async_event.hpp"

namespace {

using namespace quor_skill;
using namespace quor_skill::executor;

asio::awaitable<int> instant() { co_return 1; }

asio::awaitable<void> await_many(benchmark::State& state, std::shared_ptr<contracts::CancellationTokenProtocol> token) {
  for (auto _ : state) {
    auto call = engine::await_operation(instant(), 60.0, token, nullptr, nullptr);
    benchmark::DoNotOptimize(co_await std::move(call));
  }
}

void run(benchmark::State& state, std::shared_ptr<contracts::CancellationTokenProtocol> token) {
  asio::io_context io;
  asio::co_spawn(io, await_many(state, std::move(token)), asio::detached);
  io.run();
}

void BM_AwaitOperationWithoutToken(benchmark::State& state) { run(state, nullptr); }

void BM_AwaitOperationWithToken(benchmark::State& state) {
  run(state, contracts::as_cancellation_token(std::make_shared<AsyncEvent>()));
}

BENCHMARK(BM_AwaitOperationWithoutToken);
BENCHMARK(BM_AwaitOperationWithToken);

}  // namespace
