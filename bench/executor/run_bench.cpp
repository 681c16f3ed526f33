// The executor's own cost per tool call: a run of 32 turns of 4 calls each
// (128 calls) of a "read" capability with small schemas, against model and
// tool runtimes that answer at once, without and with a cancellation token.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/executor.hpp"
#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/canonical_json.hpp"

namespace {

using namespace quor_skill;
using namespace quor_skill::executor;
using contracts::ModelCallOwnership;
using contracts::ModelReplyData;
using contracts::ToolCallData;
using contracts::ToolContext;
using contracts::ToolReceiptData;

constexpr int TURNS = 32;
constexpr int CALLS_PER_TURN = 4;
constexpr const char* CAPABILITY = "caller.read@1";

Json descriptor() {
  const Json input = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  const Json output = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  return {{"capability_id", CAPABILITY},
          {"name", "read"},
          {"source", {{"kind", "caller"}, {"id", "bench"}}},
          {"input_schema", input},
          {"output_schema", output},
          {"schema_sha256", schema_digest(input, output)},
          {"effects",
           {{"side_effect", "read"},
            {"idempotency", "none"},
            {"retry", "never"},
            {"cancellation", "cooperative"},
            {"sandbox", "not_applicable"},
            {"network_access", false}}}};
}

asio::awaitable<ModelReplyData> reply_now(ModelReplyData reply) { co_return reply; }
asio::awaitable<ToolReceiptData> receipt_now(ToolReceiptData receipt) { co_return receipt; }

// Four calls with fresh ids on every turn.
class InstantModel : public contracts::ModelRuntimeProtocol {
 public:
  asio::awaitable<ModelReplyData> complete(std::vector<Json>, std::string, double, std::optional<std::vector<Json>>,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    ModelReplyData reply;
    for (int i = 0; i < CALLS_PER_TURN; ++i) {
      reply.tool_calls.push_back(ToolCallData{.call_id = "call-" + std::to_string(next_++),
                                              .capability_id = CAPABILITY,
                                              .name = "read",
                                              .arguments = arguments_});
    }
    return reply_now(std::move(reply));
  }

 private:
  long next_ = 0;
  const Json arguments_ = {{"path", "notes.md"}};
};

class InstantTools : public contracts::ToolRuntimeProtocol {
 public:
  InstantTools() : descriptor_(descriptor()) {
    for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
      schema_[key] = descriptor_[key];
    }
  }
  std::optional<Json> capability(const std::string&) override { return descriptor_; }
  Json schemas(const std::set<std::string>&) override { return {{CAPABILITY, schema_}}; }
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext) override {
    return receipt_now(ToolReceiptData{.request_id = call.request_id,
                                       .call_id = call.call_id,
                                       .capability_id = call.capability_id,
                                       .name = call.name,
                                       .success = true,
                                       .output = output_,
                                       .duration_ms = 0.1,
                                       .provenance = provenance_});
  }

 private:
  Json descriptor_;
  Json schema_ = Json::object();
  // Built once: the fake itself should cost next to nothing per call.
  const Json output_ = {{"text", "hello"}};
  const Json provenance_ = {{"skill_ref", "bench"},
                            {"source_kind", "caller"},
                            {"source_id", "bench"},
                            {"workspace_id", nullptr},
                            {"sandbox_backend", nullptr}};
};

asio::awaitable<void> drain(RunStream stream) {
  while (true) {
    auto pulling = stream.next();
    std::optional<RunItem> item = co_await std::move(pulling);
    if (!item) break;
    benchmark::DoNotOptimize(item);
  }
}

void run_loop(benchmark::State& state, bool with_token) {
  auto tools = std::make_shared<InstantTools>();
  SkillRunRequestData request{.request_id = "bench-1",
                              .query = "read the notes",
                              .skill_ref = "bench",
                              .allowed_tools = {CAPABILITY},
                              .model_id = "bench/instant"};
  request.limits.max_turns = TURNS;
  request.limits.max_tool_calls = TURNS * CALLS_PER_TURN;
  for (auto _ : state) {
    asio::io_context io;
    SkillExecutor executor(std::make_shared<InstantModel>(), tools);
    std::shared_ptr<contracts::CancellationTokenProtocol> token;
    if (with_token) token = contracts::as_cancellation_token(std::make_shared<AsyncEvent>());
    asio::co_spawn(io, drain(executor.run(request, token)), asio::detached);
    io.run();
  }
  state.counters["per_tool_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * TURNS * CALLS_PER_TURN,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RunOf128ToolCalls(benchmark::State& state) { run_loop(state, false); }
void BM_RunOf128ToolCallsWithToken(benchmark::State& state) { run_loop(state, true); }

BENCHMARK(BM_RunOf128ToolCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunOf128ToolCallsWithToken)->Unit(benchmark::kMillisecond);

}  // namespace
