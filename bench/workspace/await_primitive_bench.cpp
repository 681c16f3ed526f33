// The runtime's fixed cost per primitive: one command through the race of
// an instant primitive against the budget, with and without a token watcher.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/clock.hpp"
#include "workspace/runtime_state.hpp"

namespace {

using quor_skill::AsyncEvent;
using quor_skill::Json;
using quor_skill::monotonic_seconds;
namespace executor = quor_skill::executor;
using namespace quor_skill::workspace;

// Times the runtime's command path with stub primitives that complete at once, so what remains is
// the runtime's own work around each call. One runtime, state, session and token serve a whole
// benchmark, while each benchmark iteration makes a fresh call scope and drives a coroutine of 100
// commands to completion on the same io_context.
asio::awaitable<Json> instant_write(Transport, WriteArgs) { co_return Json::object(); }
asio::awaitable<Json> instant_command(Transport, std::vector<std::string>, CommandArgs) {
  co_return Json{{"exit_code", 0}};
}

asio::awaitable<void> commands(std::shared_ptr<detail::RuntimeState> state, std::shared_ptr<detail::Session> session,
                               detail::CallScope scope, int count) {
  for (int i = 0; i < count; ++i) {
    // Commands run strictly one after another: the next starts only once this one has been
    // awaited, so no two overlap.
    auto call = state->command(session, scope, {"true"});
    benchmark::DoNotOptimize(co_await std::move(call));
  }
}

void run(benchmark::State& bench, bool with_token) {
  constexpr int PER_ITERATION = 100;
  asio::io_context io;
  // The backend pointer is empty; the two stubs are supplied as the write and command primitives.
  SandboxedWorkspaceRuntime runtime(std::shared_ptr<SandboxBackend>{},
                                    {.write_primitive = &instant_write, .command_primitive = &instant_command});
  auto state = detail::RuntimeAccess::state(runtime);
  auto session = std::make_shared<detail::Session>(detail::Session{.request_id = "bench", .owner = runtime.owner()});
  state->session = session;
  auto token = std::make_shared<AsyncEvent>();
  for (auto _ : bench) {
    detail::CallScope scope{.policy = WorkspacePolicy(), .started = monotonic_seconds(), .remaining_timeout = 3600.0};
    if (with_token) {
      // Nothing here sets the token, so this variant measures watching for a cancellation that
      // never comes.
      scope.cancellation_token = std::make_shared<executor::contracts::CancellationTokenView>(
          executor::contracts::as_cancellation_token(token));
    }
    asio::co_spawn(io, commands(state, session, scope, PER_ITERATION), asio::detached);
    // run() leaves the context stopped once its work is gone, so without restart() every later
    // iteration would return at once with its commands still queued.
    io.restart();
    io.run();
  }
  bench.SetItemsProcessed(bench.iterations() * PER_ITERATION);
}

void BM_AwaitPrimitiveWithoutToken(benchmark::State& bench) { run(bench, false); }
void BM_AwaitPrimitiveWithToken(benchmark::State& bench) { run(bench, true); }
BENCHMARK(BM_AwaitPrimitiveWithoutToken);
BENCHMARK(BM_AwaitPrimitiveWithToken);

}  // namespace
