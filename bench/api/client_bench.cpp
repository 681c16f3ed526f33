// The client's own cost: building its validated records (each reads, parses
// and applies its contract schema), one caller-tool call through the
// composite tool runtime, and a whole run of 8 turns with 2 caller-tool calls
// each over an in-process model, through QuorSkillClient and through
// SkillExecutor directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "api/tool_runtimes.hpp"
#include "quor_skill/api.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/executor/engine.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace {

using namespace quor_skill;
using namespace quor_skill::api;
using executor::contracts::ModelCallOwnership;
using executor::contracts::ModelReplyData;
using executor::contracts::ToolCallData;

Json object_schema() { return Json{{"type", "object"}}; }

Json effects() {
  return Json{{"side_effect", "none"}, {"idempotency", "intrinsic"}, {"retry", "safe"},
              {"cancellation", "cooperative"}, {"sandbox", "not_applicable"}, {"network_access", false}};
}

CallerToolSpec echo_tool(CallerHandler handler) {
  return CallerToolSpec("bench.echo@1", "echo", "Echoes its arguments.", object_schema(), object_schema(), effects(),
                        std::move(handler));
}

// The id in allowed_tools must match the one in echo_tool(), since the runs below call that tool.
PublicRunRequest::Fields request_fields() {
  return {.request_id = "bench-run", .query = "Echo twice per turn.", .skill_source = "file:///srv/skills",
          .skill_ref = "bench", .caller_kind = "direct", .correlation_id = "bench", .model_id = "bench/model",
          .allowed_tools = {"bench.echo@1"}};
}

// The callable is held as a parameter until io.run() has returned. This matters for lambdas that
// are themselves coroutines: their captures live in the lambda object, not in the coroutine frame,
// and must outlast every suspension.
template <class Make>
void run_on(asio::io_context& io, Make make) {
  asio::co_spawn(io, make(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // run() leaves the context stopped once its work is done; restarting it here makes it ready for
  // the next call.
  io.restart();
}

void BM_PublicRunRequest(benchmark::State& state) {
  for (auto _ : state) {
    // The fields are built anew in each iteration, so their strings are part of the measured cost.
    PublicRunRequest request(request_fields());
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_PublicRunRequest);

void BM_CallerToolSpec(benchmark::State& state) {
  for (auto _ : state) {
    CallerToolSpec spec = echo_tool([](const Json& args) { return args; });
    benchmark::DoNotOptimize(spec);
  }
}
BENCHMARK(BM_CallerToolSpec);

// One execute through the composite: a synchronous handler (a worker thread
// per call) and an asynchronous one (on the loop).
void BM_CompositeExecute(benchmark::State& state) {
  const bool asynchronous = state.range(0) != 0;
  // The handler's return type decides the path: Json for a synchronous one, an awaitable for an
  // asynchronous one. Both branches name CallerHandler because two lambdas have no common type for
  // the conditional operator.
  CallerHandler handler = asynchronous ? CallerHandler([](Json args) -> asio::awaitable<Json> { co_return args; })
                                       : CallerHandler([](const Json& args) { return args; });
  // The composite and its tool record are built once outside the loop, so building and checking
  // the record is not part of the time per call.
  api::detail::CompositeToolRuntime composite(nullptr, {echo_tool(handler)}, "bench");
  asio::io_context io;
  const ToolCallData call{.call_id = "c1", .capability_id = "bench.echo@1", .name = "echo", .arguments = {{"x", 1}}};
  for (auto _ : state) {
    run_on(io, [&]() -> asio::awaitable<void> {
      auto operation = composite.execute(call, ToolContext("bench-run", Json::object(), 10.0));
      auto receipt = co_await std::move(operation);
      benchmark::DoNotOptimize(receipt);
    });
  }
}
BENCHMARK(BM_CompositeExecute)->Arg(0)->Arg(1)->ArgNames({"async"});

// A model that asks for two echo calls in each of 8 turns, then answers.
class EchoingModel final : public executor::contracts::ModelRuntimeProtocol {
 public:
  // The reply depends only on how often this object was asked, not on the messages. An instance
  // therefore serves one run, and the benchmarks create a new one in each iteration.
  asio::awaitable<ModelReplyData> complete(JsonList, std::string, double, std::optional<JsonList>,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    const int turn = ++turns_;
    if (turn > 8) co_return ModelReplyData{.text = "done"};
    ModelReplyData reply;
    for (int i = 0; i < 2; ++i) {
      // Turn and index together keep the ids distinct within a run, from 1-0 and 1-1 up to 8-0 and
      // 8-1.
      std::string call_id = std::to_string(turn);
      call_id.append(1, '-').append(std::to_string(i));
      reply.tool_calls.push_back(ToolCallData{.call_id = std::move(call_id),
                                              .capability_id = "bench.echo@1", .name = "echo",
                                              .arguments = {{"turn", turn}, {"i", i}}});
    }
    co_return reply;
  }

 private:
  int turns_ = 0;
};

// Returns the same small document whatever locator and limits it is given, so no skill is read
// from disk and the skill_source of the request is never opened.
class FixedProvider final : public SyncSkillProvider {
 public:
  std::shared_ptr<const loader::SkillDocumentData> load(loader::SkillLocatorData,
                                                        std::optional<loader::LoadLimits>) override {
    return std::make_shared<const loader::SkillDocumentData>(
        loader::SkillDocumentData{.contract_version = "1.0", .ref = "bench", .name = "bench", .instructions = "Echo."});
  }
};

// Takes the stream by value so that the coroutine frame owns it until the end. An empty item marks
// the end of the run.
asio::awaitable<void> drain(RunStream stream) {
  for (;;) {
    auto step = stream.next();
    auto item = co_await std::move(step);
    if (!item) break;
    benchmark::DoNotOptimize(*item);
  }
}

PublicRunRequest::Fields bench_run_fields() {
  PublicRunRequest::Fields fields = request_fields();
  // Eight turns with calls and one for the answer make 9, and 8 * 2 calls make 16. Both limits fit
  // EchoingModel exactly and have to grow with it.
  fields.limits.max_turns = 9;
  fields.limits.max_tool_calls = 16;
  return fields;
}

void BM_RunThroughClient(benchmark::State& state) {
  const CallerToolSpec tool = echo_tool([](Json args) -> asio::awaitable<Json> { co_return args; });
  const PublicRunRequest request(bench_run_fields());
  asio::io_context io;
  for (auto _ : state) {
    // The client is built inside the loop, so its construction counts towards each run. The tool
    // and the request are built once and reused.
    const QuorSkillClient client(
        {.provider = std::make_shared<FixedProvider>(), .model = std::make_shared<EchoingModel>(), .caller_tools = {tool}});
    RunStream stream = client.run(request);
    run_on(io, [&]() { return drain(std::move(stream)); });
  }
  // A fixed figure that follows from EchoingModel's 8 turns of 2 calls; it is not counted during
  // the run.
  state.counters["calls_per_run"] = 16;
}
BENCHMARK(BM_RunThroughClient);

void BM_RunThroughExecutor(benchmark::State& state) {
  const CallerToolSpec tool = echo_tool([](Json args) -> asio::awaitable<Json> { co_return args; });
  const PublicRunRequest request(bench_run_fields());
  asio::io_context io;
  for (auto _ : state) {
    // The composite is built in each iteration, as the measured cost of the other benchmark
    // includes setting up its client. The instructions are passed directly with the text
    // FixedProvider would return, so no provider takes part.
    auto tools = std::make_shared<api::detail::CompositeToolRuntime>(nullptr, std::vector<CallerToolSpec>{tool}, "bench");
    const executor::engine::SkillExecutor executor(std::make_shared<EchoingModel>(), tools);
    RunStream stream = executor.run(executor::contracts::SkillRunRequestData{
        .request_id = request.request_id(), .query = request.query(), .skill_ref = "bench",
        .allowed_tools = request.allowed_tools(), .instructions = "Echo.", .model_id = request.model_id(),
        .limits = request.limits()});
    run_on(io, [&]() { return drain(std::move(stream)); });
  }
  state.counters["calls_per_run"] = 16;
}
BENCHMARK(BM_RunThroughExecutor);

// One whole run against the loopback chat server: the default model path
// (QuorLMModelRuntime over OpenAILMInvoker), one caller-tool call, then the
// answer; the HTTP round trips included.
void BM_RunAgainstLoopbackServer(benchmark::State& state) {
  const CallerToolSpec tool = echo_tool([](Json args) -> asio::awaitable<Json> { co_return args; });
  PublicRunRequest::Fields fields = request_fields();
  fields.model_id = "openai/bench";
  const PublicRunRequest request(fields);
  // The arguments are a JSON text inside a JSON string, hence the escaped quotes; they decode to
  // an object with x = 1.
  const Json tool_calls = Json::parse(
      R"([{"id": "c1", "type": "function", "function": {"name": "echo", "arguments": "{\"x\": 1}"}}])");
  asio::io_context io;
  for (auto _ : state) {
    // The script holds just the two replies of one run, the tool call and then the answer, so each
    // iteration starts a new server. Its setup is part of the measured time.
    quor_skill::testing::ScriptedChatServer server(
        io.get_executor(),
        {quor_skill::testing::ChatReply::completion(std::nullopt, tool_calls),
         quor_skill::testing::ChatReply::completion("Echoed.")});
    std::shared_ptr<inference::BaseLMInvoker> invoker = std::make_shared<inference::OpenAILMInvoker>(
        "bench", inference::OpenAIOptions{.base_url = server.base_url()});
    const QuorSkillClient client({.provider = std::make_shared<FixedProvider>(),
                                  .model = std::make_shared<adapters::quorlm::QuorLMModelRuntime>(invoker),
                                  .caller_tools = {tool}});
    RunStream stream = client.run(request);
    // The server works on the same loop as the run, and run_on() returns only when that loop has
    // no work left. It is therefore stopped here, after the stream has been drained and no further
    // request is due.
    run_on(io, [&]() -> asio::awaitable<void> {
      auto draining = drain(std::move(stream));
      co_await std::move(draining);
      server.stop();
    });
  }
}
BENCHMARK(BM_RunAgainstLoopbackServer)->Unit(benchmark::kMicrosecond);

}  // namespace
