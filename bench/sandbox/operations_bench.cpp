// One call of each workspace operation through the bubblewrap sandbox. A
// write and a command each also pay one listing of the whole workspace.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/loader/local.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"
#include "support/clock.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "workspace/runtime_state.hpp"

namespace {

using namespace quor_skill;

// Measures listing, reading, writing and running a command in a workspace that is already
// prepared. A benchmark first asks `usable`, then builds a Fixture, which writes a temporary
// skill, loads it, prepares the run "bench" and adds big.txt, all before the timed loop. `run`
// drives a coroutine to its end on the calling thread, so the measured time includes spawning it
// and turning the event loop. The Fixture's destructor cleans up the run before it deletes the
// skill files.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  // An io_context stays stopped once run() has used up its work. Without the restart the next
  // run() would return at once and future.get() would wait for ever.
  io.restart();
  io.run();
  // get() also rethrows what the coroutine threw, so a failed operation surfaces here.
  return future.get();
}

struct Fixture {
  std::string base;
  asio::io_context io;
  std::shared_ptr<workspace::SandboxedWorkspaceRuntime> runtime;

  Fixture() {
    base = (std::filesystem::temp_directory_path() / "quor-ops-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside `base` itself, so the paths built below use the real
    // directory name.
    if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp");
    std::filesystem::create_directories(base + "/skills/ops");
    std::ofstream(base + "/skills/ops/SKILL.md") << "---\nname: ops\ndescription: Operations benchmark.\n---\n# Ops\n";
    auto doc = loader::LocalSkillProvider().load_sync({.source = "file://" + base + "/skills", .ref = "ops"});
    runtime = std::make_shared<workspace::SandboxedWorkspaceRuntime>(std::make_shared<sandbox::BubblewrapBackend>());
    run(io, runtime->prepare(doc, "bench", scope()));
    // BM_ReadFile100KB reads this file, and writing it needs the workspace that the line above
    // prepares.
    run(io, runtime->write_file("big.txt", std::string(100000, 'a'), scope()));
  }
  ~Fixture() {
    // An exception leaving a destructor would end the program, so a failed cleanup is swallowed
    // and the skill files are still removed.
    try {
      run(io, runtime->cleanup("bench"));
    } catch (const std::exception&) {
    }
    std::filesystem::remove_all(base);
  }
  // Made anew for each call so that `started` holds that call's own time; a reused scope would
  // keep the time of the first.
  static workspace::detail::CallScope scope() {
    return {.policy = workspace::WorkspacePolicy({.max_command_output_bytes = 200000}),
            .started = monotonic_seconds(),
            .remaining_timeout = 600.0};
  }
};

// SkipWithError marks the benchmark as failed but does not leave the function, so a caller must
// return on false, before it builds a Fixture.
bool usable(benchmark::State& state) {
  if (auto probe = sandbox::bubblewrap_usable(); !probe.usable) {
    state.SkipWithError(probe.reason.c_str());
    return false;
  }
  return true;
}

void BM_ListFiles(benchmark::State& state) {
  if (!usable(state)) return;
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(run(f.io, f.runtime->list_files("", Fixture::scope())));
}
void BM_ReadFile100KB(benchmark::State& state) {
  if (!usable(state)) return;
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(run(f.io, f.runtime->read_file("big.txt", Fixture::scope())));
}
void BM_WriteFileWithListing(benchmark::State& state) {
  if (!usable(state)) return;
  Fixture f;
  // The name stays the same, so repeated writes do not add files and the listing does not grow
  // with the iterations.
  for (auto _ : state) benchmark::DoNotOptimize(run(f.io, f.runtime->write_file("w.txt", "hello", Fixture::scope())));
}
void BM_ExecuteCommandWithListing(benchmark::State& state) {
  if (!usable(state)) return;
  Fixture f;
  // `true` does no work, so the time is that of the call around it.
  const Json arguments = {{"argv", {"true"}}, {"cwd", ""}};
  for (auto _ : state) benchmark::DoNotOptimize(run(f.io, f.runtime->execute_command(arguments, Fixture::scope())));
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile100KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileWithListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteCommandWithListing)->Unit(benchmark::kMillisecond);

}  // namespace
