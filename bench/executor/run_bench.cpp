// The executor's own cost per tool call: a run of 32 turns of 4 calls each
// (128 calls) of a "read" capability with small schemas, against model and
// tool runtimes that answer at once, without and with a cancellation token.
//
// And its cost per turn as a run grows: runs of T = 1..31 tool-call turns
// (one call each, with a 1 KB output) and a final answer. The model notes the
// time of each of its calls, so the executor's work on turn t is the time
// from call t to call t + 1; a run whose conversation were copied into every
// turn would cost more per turn the longer it ran. `per_turn_us` is the mean
// over the run's turns, and `last_over_second` (the goal: at most 1.2) the
// cost of the last turn over that of the second, measured in the same runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/executor.hpp"
#include "quor_skill/support/async_event.hpp"
#include "support/canonical_json.hpp"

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
  asio::awaitable<ModelReplyData> complete(JsonList, std::string, double, std::optional<JsonList>,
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
  explicit InstantTools(Json output = {{"text", "hello"}}) : descriptor_(descriptor()), output_(std::move(output)) {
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
  const Json output_;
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

using Clock = std::chrono::steady_clock;

// One call on each of `turns` turns, then the answer; the time of every call.
class TimedModel : public contracts::ModelRuntimeProtocol {
 public:
  explicit TimedModel(int turns) : turns_(turns) {}

  asio::awaitable<ModelReplyData> complete(JsonList, std::string, double, std::optional<JsonList>,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    stamps.push_back(Clock::now());
    ModelReplyData reply;
    if (static_cast<int>(stamps.size()) > turns_) {
      reply.text = "done";
    } else {
      reply.tool_calls.push_back(ToolCallData{.call_id = "call-" + std::to_string(stamps.size()),
                                              .capability_id = CAPABILITY,
                                              .name = "read",
                                              .arguments = arguments_});
    }
    return reply_now(std::move(reply));
  }

  std::vector<Clock::time_point> stamps;

 private:
  int turns_;
  const Json arguments_ = {{"path", "notes.md"}};
};

// A run of `calls` turns of one call each, and a last turn for the answer.
SkillRunRequestData request_of(int calls) {
  SkillRunRequestData request{.request_id = "bench-" + std::to_string(calls),
                              .query = "read the notes, again and again",
                              .skill_ref = "bench",
                              .allowed_tools = {CAPABILITY},
                              .model_id = "bench/instant"};
  request.limits.max_turns = calls + 1;
  request.limits.max_tool_calls = calls;
  return request;
}

void BM_RunOfTurns(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  auto tools = std::make_shared<InstantTools>(Json{{"text", std::string(1024, 'n')}});
  const SkillRunRequestData request = request_of(turns);
  std::vector<double> turn_seconds(static_cast<std::size_t>(turns), 0.0);  // by turn, summed over the runs
  for (auto _ : state) {
    asio::io_context io;
    auto model = std::make_shared<TimedModel>(turns);
    SkillExecutor executor(model, tools);
    asio::co_spawn(io, drain(executor.run(request)), asio::detached);
    io.run();
    if (static_cast<int>(model->stamps.size()) != turns + 1) {
      state.SkipWithError("the run did not take every turn");
      return;
    }
    for (int t = 0; t < turns; ++t) {
      const std::chrono::duration<double> took = model->stamps[t + 1] - model->stamps[t];
      turn_seconds[static_cast<std::size_t>(t)] += took.count();
    }
  }
  const double runs = static_cast<double>(state.iterations());
  double total = 0;
  for (const double seconds : turn_seconds) total += seconds;
  state.counters["per_turn_us"] = total / runs / turns * 1e6;
  state.counters["last_turn_us"] = turn_seconds.back() / runs * 1e6;
  if (turns >= 2) state.counters["last_over_second"] = turn_seconds.back() / turn_seconds[1];
}

BENCHMARK(BM_RunOfTurns)->DenseRange(1, 31, 1)->ArgName("turns")->Unit(benchmark::kMillisecond);

// 16 calls with 64 KB outputs of prose: each output's wire text is written
// once, for its size and for the tool message alike.
void BM_RunOf16LargeOutputs(benchmark::State& state) {
  constexpr int CALLS = 16;
  std::string prose;
  while (prose.size() < 64 * 1024) prose += "The notes say what the skill should read next. ";
  auto tools = std::make_shared<InstantTools>(Json{{"text", prose}});
  const SkillRunRequestData request = request_of(CALLS);
  for (auto _ : state) {
    asio::io_context io;
    SkillExecutor executor(std::make_shared<TimedModel>(CALLS), tools);
    asio::co_spawn(io, drain(executor.run(request)), asio::detached);
    io.run();
  }
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * CALLS,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RunOf16LargeOutputs)->Unit(benchmark::kMillisecond);

}  // namespace
