// The workspace tool runtime on the bubblewrap sandbox: one `execute` per
// capability after staging (list, read, write, command), which shows how much
// of each call is sandbox start-up (compare bench_sandbox_spawn); and
// `capability` plus `schemas` for the four ids, which the executor calls at
// the start of every run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/loader/local.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"
#include "quor_skill/workspace.hpp"

namespace {

using namespace quor_skill;
using executor::contracts::ToolCallData;
using executor::contracts::ToolContext;
using executor::contracts::ToolReceiptData;

// Measures WorkspaceToolRuntime in two ways: describing its tools and executing them.
// BM_CapabilityAndSchemas makes plain calls over builtin_ids, with no coroutine and no skill.
// BM_ExecuteOnBubblewrap writes and loads a temporary skill, makes one staging call, then times
// the capability that range(0) selects, driving the coroutines through `run` on one io_context.
// The staging call, the timed calls and the final cleanup all pass the id "bench" and the same
// owner pointer, so they concern one run.
const std::set<std::string>& builtin_ids() {
  static const std::set<std::string> ids = {"workspace.list@1", "workspace.read@1", "workspace.write@1",
                                            "workspace.execute_command@1"};
  return ids;
}

// No probe is made here, because no tool is executed and the backend is just handed over.
void BM_CapabilityAndSchemas(benchmark::State& state) {
  auto execution = std::make_shared<workspace::SandboxedWorkspaceRuntime>(std::make_shared<sandbox::BubblewrapBackend>());
  workspace::WorkspaceToolRuntime tools(execution);
  for (auto _ : state) {
    for (const auto& id : builtin_ids()) benchmark::DoNotOptimize(tools.capability(id));
    benchmark::DoNotOptimize(tools.schemas(builtin_ids()));
  }
}
BENCHMARK(BM_CapabilityAndSchemas)->Unit(benchmark::kMicrosecond);

// Runs the coroutine to its end and returns its receipt, or rethrows what it threw. The handler
// writes to locals by reference, which holds because io.run() returns after the handler has run.
ToolReceiptData run(asio::io_context& io, asio::awaitable<ToolReceiptData> work) {
  std::optional<ToolReceiptData> receipt;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, ToolReceiptData r) {
    failure = e;
    // On failure the receipt argument carries no result, so the optional stays empty.
    if (!e) receipt = std::move(r);
  });
  // Clears the stopped state left by the previous run(); otherwise run() would return at once,
  // with neither a receipt nor a failure set.
  io.restart();
  io.run();
  // Must come before the dereference below, as `receipt` is empty when the coroutine threw.
  if (failure) std::rethrow_exception(failure);
  return std::move(*receipt);
}

// 0: list, 1: read, 2: write, 3: command
void BM_ExecuteOnBubblewrap(benchmark::State& state) {
  if (auto probe = sandbox::bubblewrap_usable(); !probe.usable) {
    state.SkipWithError(probe.reason.c_str());
    return;
  }
  std::string base = (std::filesystem::temp_directory_path() / "quor-tools-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string skill = base + "/skills/bench-skill";
  std::filesystem::create_directories(skill + "/assets");
  std::ofstream(skill + "/SKILL.md") << "---\nname: bench-skill\ndescription: Tool benchmark.\n---\n# Bench\n";
  std::ofstream(skill + "/assets/data.txt") << std::string(1000, 'd');
  auto doc = loader::LocalSkillProvider().load_sync({.source = "file://" + base + "/skills", .ref = "bench-skill"});

  auto execution = std::make_shared<workspace::SandboxedWorkspaceRuntime>(std::make_shared<sandbox::BubblewrapBackend>());
  workspace::WorkspaceToolRuntime tools(execution, doc);
  const Json policy = workspace::WorkspacePolicy().to_mapping();
  // The char's value is not used; the pointer is what the contexts and cleanup have in common.
  const auto owner = std::make_shared<char>();
  const std::pair<const char*, const char*> calls[] = {
      {"workspace.list@1", R"({"path": "."})"},
      {"workspace.read@1", R"({"path": "assets/data.txt"})"},
      {"workspace.write@1", R"({"path": "out.txt", "content": "benchmark"})"},
      {"workspace.execute_command@1", R"({"argv": ["/usr/bin/true"], "cwd": "."})"},
  };
  // The index is not checked, so the rows must keep the order named above and match DenseRange(0,
  // 3).
  const auto& [capability, arguments] = calls[state.range(0)];
  asio::io_context io;
  // Staging happens on the first call, outside the measurement.
  ToolCallData first{.call_id = "stage", .capability_id = "workspace.list@1", .name = "workspace_list",
                     .arguments = Json::parse(R"({"path": "."})"), .request_id = "bench", .turn = 1};
  run(io, tools.execute(first, ToolContext("bench", policy, 600.0, nullptr, owner)));
  long long turn = 1;
  for (auto _ : state) {
    // Built again in each iteration because execute receives it by move, so parsing the short
    // argument text is part of the measured time. Staging used turn 1, and the pre-increment makes
    // the timed calls 2, 3 and so on.
    ToolCallData call{.call_id = "call", .capability_id = capability, .name = "tool",
                      .arguments = Json::parse(arguments), .request_id = "bench", .turn = ++turn};
    ToolReceiptData receipt = run(io, tools.execute(std::move(call), ToolContext("bench", policy, 600.0, nullptr, owner)));
    // A tool can report failure in its receipt without throwing, so `run` returning normally does
    // not prove success. Leaving by `break` rather than `return` lets the cleanup below still take
    // place.
    if (!receipt.success) {
      state.SkipWithError(receipt.error->message.c_str());
      break;
    }
  }
  // Receives a cleanup failure and drops it, so the temporary files are removed regardless. It is
  // declared outside the handler because the handler writes to it during io.run().
  std::exception_ptr ignored;
  asio::co_spawn(io, tools.cleanup("bench", owner), [&](std::exception_ptr e) { ignored = e; });
  io.restart();
  io.run();
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_ExecuteOnBubblewrap)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
