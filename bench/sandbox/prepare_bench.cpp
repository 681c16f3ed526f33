// `prepare` staging 100 resources of 10 KB on a real sandbox: the host
// re-read, one write per resource and one in-sandbox hash command each.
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

// Measures preparation from scratch, with a new runtime and a new run id in each iteration.
// make_skill_tree writes a temporary skill and returns its base directory; the benchmark loads it
// once before the loop and deletes it after. Iterations share the loaded document, the backend and
// one io_context. The timer covers building the runtime and running prepare, and is paused while
// the same run is cleaned up.
std::string make_skill_tree() {
  std::string base = (std::filesystem::temp_directory_path() / "quor-prepare-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string skill = base + "/skills/bench-skill";
  std::filesystem::create_directories(skill + "/assets");
  std::ofstream(skill + "/SKILL.md") << "---\nname: bench-skill\ndescription: Staging benchmark.\n---\n# Bench\n";
  for (int i = 0; i < 100; ++i) {
    // The fill letter repeats after 26 files: file0 and file26 both hold 'a', file27 holds 'b'.
    // The 100 files come to 1,000,000 bytes.
    std::ofstream(skill + "/assets/file" + std::to_string(i) + ".txt") << std::string(10000, char('a' + i % 26));
  }
  return base;
}

void BM_PrepareStages100Resources(benchmark::State& state) {
  if (auto probe = sandbox::bubblewrap_usable(); !probe.usable) {
    state.SkipWithError(probe.reason.c_str());
    return;
  }
  const std::string base = make_skill_tree();
  auto doc = loader::LocalSkillProvider().load_sync({.source = "file://" + base + "/skills", .ref = "bench-skill"});
  auto backend = std::make_shared<sandbox::BubblewrapBackend>();
  asio::io_context io;
  int run = 0;
  for (auto _ : state) {
    workspace::SandboxedWorkspaceRuntime runtime(backend);
    const std::string id = "bench-" + std::to_string(++run);
    workspace::detail::CallScope scope{.policy = workspace::WorkspacePolicy(),
                                       .started = monotonic_seconds(),
                                       .remaining_timeout = 600.0};
    auto prepared = asio::co_spawn(io, runtime.prepare(doc, id, scope), asio::use_future);
    // Needed before both run() calls of an iteration, because the context is left stopped when its
    // work runs out.
    io.restart();
    io.run();
    // Rethrows a failure of prepare, so a failed staging is not counted as a timing.
    prepared.get();
    state.PauseTiming();
    auto cleaned = asio::co_spawn(io, runtime.cleanup(id), asio::use_future);
    io.restart();
    io.run();
    // Waiting here ends the coroutine before `runtime` goes out of scope.
    cleaned.get();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(base);
}

// The count is fixed, so the library does not raise it to reach its minimum time; the ids are
// bench-1 and bench-2.
BENCHMARK(BM_PrepareStages100Resources)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
